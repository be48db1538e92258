#include <gtest/gtest.h>

#include "batch/settings.h"

namespace tvx {
namespace {

struct NameCase {
    const char* source;
    const char* folder;
    const char* prefix;  // nullptr: keep the original name
    int type;
    const char* expected;
};

TEST(BuildOutputName, Table) {
    const NameCase cases[] = {
        {"/photos/a.jpeg", "/out", "small_", 1, "/out/small_a.gif"},
        {"/photos/a.jpeg", "/out", nullptr, 1, "/out/a.gif"},
        {"/scans/page", "/out", nullptr, 1, "/out/page.gif"},            // no extension: appended
        {"/scans/page", "/out", "v1.", 2, "/out/v1.bmp"},                // the prefix's dot starts the extension
        {"/scans/a.tif", "/out", "v1.", 2, "/out/v1.a.bmp"},
        {"/x.y/page", "/out", nullptr, 3, "/out/page.png"},              // a dot in the source folder does not count
        {"/photos/a.jpeg", "/my.dir", nullptr, 0, "/my.dir/a.jpg"},
        {"page", "/my.dir", nullptr, 0, "/my.dir/page.jpg"},             // a dot in the output folder does not count
        {"a.b.c", "out", nullptr, 2, "out/a.b.bmp"},                     // only the last extension is replaced
        {"/p/a.bmp", "out/", nullptr, 2, "out//a.bmp"},                  // the folder is taken as given
        {"/p/a.bmp", "/out", "", 2, "/out/a.bmp"},                       // empty prefix
        {"/p/.hidden", "/out", nullptr, 3, "/out/.png"},
    };
    for (const NameCase& c : cases) {
        BatchSettings s;
        s.OutputFolder = c.folder;
        s.OutputType = c.type;
        if (c.prefix) {
            s.Naming = OutputNaming::Prefix;
            s.PrefixText = c.prefix;
        } else {
            s.PrefixText = "ignored_";  // only used with the prefix rule
        }
        EXPECT_EQ(BuildOutputName(c.source, s), c.expected) << c.source;
    }
}

}  // namespace
}  // namespace tvx
