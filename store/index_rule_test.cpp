// The rule of the types a load indexes, as the loader, the quick mode and
// the reading tools all apply it.
#include "store/index_rule.h"

#include <gtest/gtest.h>

#include <string>

#include "text/ldif.h"

namespace {

TEST(IndexRule, TypesRefusedAnIndexPassAndWhy) {
    struct Case {
        const char *type;
        const char *pass;   // index_pass_refusal, or null
        const char *file;   // index_file_refusal, or null
    } cases[] = {
        {"cn", nullptr, nullptr},
        {"CN", nullptr, nullptr},
        {"dn", nullptr, nullptr},
        // no attribute, no file name (parse_line refuses it before)
        {"", "is empty", "is empty"},
        {"1.2.3", "starts with a digit", nullptr},
        {"9cn", "starts with a digit", nullptr},
        {"\xe9tat", "starts with a byte of 128 or above", nullptr},
        {"\x80", "starts with a byte of 128 or above", nullptr},
        {"a/b", "contains a path separator", "contains a path separator"},
        {"..\\up", "contains a path separator", "contains a path separator"},
        {"/", "contains a path separator", "contains a path separator"},
        {"id2entry", "is the name of a store of the database",
         "is the name of a store of the database"},
        {"DN2ID", "is the name of a store of the database",
         "is the name of a store of the database"},
        {"Id2Children", "is the name of a store of the database",
         "is the name of a store of the database"},
        {"id2entryx", nullptr, nullptr},
        {"cn-\xe9", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        const char *pass = index_pass_refusal(c.type);
        const char *file = index_file_refusal(c.type);
        EXPECT_EQ(std::string(pass ? pass : "-"), std::string(c.pass ? c.pass : "-")) << c.type;
        EXPECT_EQ(std::string(file ? file : "-"), std::string(c.file ? c.file : "-")) << c.type;
        // what the scan passes over never reaches the file rule
        EXPECT_EQ(ldif_scan_refusal(c.type) != nullptr, pass != nullptr && file == nullptr)
            << c.type;
    }
}

}  // namespace
