// Every public header of both header sets from C++, with pedantic warnings
// as errors, and the C linkage of what they declare.
#include <kxplatform/api.h>
#include <kxplatform/kx_syslog.h>
#include <kxplatform/kx_thread.h>
#include <techsupport/api.h>
#include <techsupport/fsui.h>
#include <techsupport/kx_syslog.h>
#include <techsupport/kx_thread.h>
#include <techsupport/list_head.h>
#include <techsupport/tech_client.h>

#include <type_traits>

static_assert(sizeof(tech_msg_t) == TECH_TLV_MAX_SIZE, "a TLV record is at most 512 bytes");
static_assert(std::is_standard_layout_v<kx_thread>, "the task record is a plain C record");

int main()
{
    kx_thread_master_free(nullptr);
    return tech_ds_strcmp(nullptr, nullptr);
}
