/* The storage utilities from plain C99: the header compiles with pedantic
 * warnings as errors, the record layouts and kind values are the ones C
 * callers were built against, and the entry points link and run. Nothing
 * here touches a device path. */
#include <techsupport/fsui.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Counts failed checks; main turns any count above zero into exit status 1. */
static int failures;

/* Reports a failed condition with its text and goes on, so one run shows all failures. The
   do-while form makes the macro a single statement that takes a semicolon. */
#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                \
        }                                                              \
    } while (0)

/* Shared by count_row and main, since the walk's callback takes no argument of the caller's. */
static int rows_seen;

/* Returns 0 for two rows and -9 on the third, so the walk must end there with -9 and a count of 3. */
static int count_row(fs_info_t *info)
{
    (void)info;
    return ++rows_seen == 3 ? -9 : 0;
}

int main(void)
{
    /* Taking the address proves that the function links with this type; start-up itself is not run
       here. */
    int (*start_up)(void) = init_fs_info;
    unsigned long zero = 0;
    char name[16] = "";

    CHECK(offsetof(fs_info_t, prefix) == 0);
    CHECK(offsetof(fs_info_t, mntp) == 16);
    CHECK(offsetof(fs_info_t, type) == 48);
    CHECK(offsetof(fs_info_t, flag) == 64);
    CHECK(offsetof(fs_info_t, support) == 72);
    /* The last field is one byte at offset 72, so a size of 73 means no padding at the end. A
       compiler's usual alignment of a wider field would break this. */
    CHECK(sizeof(fs_info_t) == 73);
    CHECK(offsetof(virfs_info_t, type) == 16);
    CHECK(offsetof(virfs_info_t, flag) == 32);
    CHECK(sizeof(virfs_info_t) == 40);
    CHECK(sizeof glb_path == 4096);

    /* Kind values run on from block to block: each closing count equals the first value of the
       next block, such as FS_NUM and FS_VIR_TFTP, both 11. Inserting a kind would shift the later
       blocks. */
    CHECK(FS_LOCAL_FLASH2 == 0 && FS_LOCAL_FLASH == 1 && FS_LOCAL_TMP == 7);
    CHECK(FS_LOCAL_NFS == 10 && FS_NUM == 11);
    CHECK(FS_VIR_TFTP == 11 && FS_VIR_XMODEM == 15 && FS_VIR_NUM == 16);
    CHECK(CFG_RUNNING == 16 && CFG_STARTUP == 17 && CFG_NUM == 18);
    CHECK(FS_SW1M1_FLASH2 == 18 && FS_SW1M1_STORAGE == 27 && FS_SW1M1_NUM == 28);
    CHECK(FS_REMOTE_FLASH2 == 28 && FS_REMOTE_USB0 == 32 && FS_REMOTE_NUM == 38);
    CHECK(FS_SW2M1_FLASH2 == 38 && FS_SW2M1_STORAGE == 47 && FS_SW2M1_NUM == 48);
    CHECK(FS_SW2M2_FLASH2 == 48 && FS_SW2M2_STORAGE == 57 && FS_SW2M2_NUM == 58);

    CHECK(start_up != NULL);
    /* Holds because init_fs_info has not been called: even the flash kind answers 0. */
    CHECK(fs_support == 0 && get_fs_support(FS_LOCAL_FLASH) == 0);
    CHECK(cli_fs_support(FS_REMOTE_FLASH) == 0);
    libfsui_set_dbglevel(3);
    CHECK(libfsui_debug_level == 3);

    get_filelist(name, &zero);
    CHECK(strcmp(name, "example") == 0);

    CHECK(loop_for_fs(count_row) == -9 && rows_seen == 3);
    CHECK(get_fs_prefix_index(-1) == NULL);
    init_virfs_info();
    CHECK(get_virfs_prefix_index(FS_VIR_FTP) != NULL &&
          strcmp(get_virfs_prefix_index(FS_VIR_FTP), "ftp:") == 0);

    /* glb_path is read directly here, so its mutex is held around the read. */
    CHECK(pthread_mutex_lock(&glb_path_mutex) == 0);
    CHECK(glb_path[0] == '\0');
    CHECK(pthread_mutex_unlock(&glb_path_mutex) == 0);
    CHECK(getcwd_fixed(name, sizeof name) == name && name[0] == '\0');

    return failures == 0 ? 0 : 1;
}
