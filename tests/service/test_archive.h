// Archives made to order for the tests of what reads bundles from
// elsewhere: members of any name and type, as a hostile sender makes them.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ts::test::service {

// One member of a test archive.
struct Member {
    std::string name;
    unsigned type = AE_IFREG;  // or AE_IFLNK, AE_IFDIR; a hard link with link_to
    std::string content;       // or the link's target
    bool hard_link = false;
};

inline void write_tar_gz(const std::string &path, const std::vector<Member> &members)
{
    struct archive *a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const Member &m : members) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, 0644);
        if (m.hard_link)
            archive_entry_set_hardlink(e, m.content.c_str());
        else if (m.type == AE_IFLNK)
            archive_entry_set_symlink(e, m.content.c_str());
        else if (m.type == AE_IFREG)
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
        if (m.type == AE_IFREG && !m.hard_link && !m.content.empty()) {
            EXPECT_EQ(archive_write_data(a, m.content.data(), m.content.size()),
                      static_cast<la_ssize_t>(m.content.size()));
        }
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
}

}  // namespace ts::test::service
