/*
 * These tests cover the run report helpers. They check the status name given to each file result,
 * JSON string escaping with UTF-8 checking, the report file name built from a pattern and a shard
 * number, and a full report written by RunReport that a Python script then reads back. A local
 * Result builder derives the status from whether the file was written and from its damage text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/run_batch.h"
#include "batch/run_report.h"
#include "test_util.h"

namespace tvx {
namespace {

using namespace test;

// The status is Written if written is true, otherwise Failed if damage is empty, otherwise
// LeftOut. For example, Result("a", false, "", "cut short") gives LeftOut, and Output becomes
// "out/a".
BatchFileResult Result(const std::string& source, bool written, const std::string& error,
                       const std::string& damage = "") {
    BatchFileResult r;
    r.Source = source;
    r.Output = "out/" + source;
    r.Status = written ? BatchFileStatus::Written : damage.empty() ? BatchFileStatus::Failed : BatchFileStatus::LeftOut;
    r.Error = error;
    r.Damage = damage;
    return r;
}

// Damage outranks the stored status: both a Written result and a LeftOut result that carry damage
// are named "damaged". Skipped and Superseded are set by hand after Result.
TEST(RunReport, StatusesAreOneSet) {
    BatchFileResult written = Result("a", true, "");
    BatchFileResult damagedWritten = Result("a", true, "", "cut short");
    BatchFileResult damagedLeftOut = Result("a", false, "", "cut short");
    BatchFileResult failed = Result("a", false, "unknown type");
    BatchFileResult skipped = Result("a", false, "up to date");
    skipped.Status = BatchFileStatus::Skipped;
    BatchFileResult superseded = Result("a", false, "superseded");
    superseded.Status = BatchFileStatus::Superseded;
    EXPECT_STREQ(FileStatus(written), "written");
    EXPECT_STREQ(FileStatus(damagedWritten), "damaged");
    EXPECT_STREQ(FileStatus(damagedLeftOut), "damaged");
    EXPECT_STREQ(FileStatus(failed), "failed");
    EXPECT_STREQ(FileStatus(skipped), "skipped");
    EXPECT_STREQ(FileStatus(superseded), "superseded");
}

TEST(RunReport, JsonStringEscapes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain/name.jpg", "plain/name.jpg"},
        {"quote\"back\\slash", "quote\\\"back\\\\slash"},
        {"new\nline\ttab\r\x01\x1f\x7f", "new\\nline\\ttab\\r\\u0001\\u001f\\u007f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 kept
        {"bad\xff\xfe", "bad\\ufffd\\ufffd"},
        {"cut\xc3", "cut\\ufffd"},                  // sequence cut short
        {"over\xc0\xaf", "over\\ufffd\\ufffd"},      // overlong "/"
        {"surr\xed\xa0\x80", "surr\\ufffd\\ufffd\\ufffd"},  // an encoded surrogate
        {std::string("nul\0x", 5), "nul\\u0000x"},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonString(c.in), c.out) << c.out;
    EXPECT_TRUE(IsValidUtf8("caf\xc3\xa9"));
    EXPECT_FALSE(IsValidUtf8("bad\xff"));
}

// Each %k becomes a number and a name without %k is unchanged. Shard 3 gives "3", while shard 0
// gives "1" in both places, and a trailing lone % is kept.
TEST(RunReport, PatternTakesTheShardNumber) {
    EXPECT_EQ(ReportFileName("r-%k.jsonl", 3), "r-3.jsonl");
    EXPECT_EQ(ReportFileName("r.jsonl", 3), "r.jsonl");
    EXPECT_EQ(ReportFileName("%k/%k%", 0), "1/1%");
}

// The report is JSON Lines that Python's json module reads back to the same names, whatever bytes they hold.
TEST(RunReport, PythonReadsTheReportBack) {
    TVX_REQUIRE_TOOL(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    ScratchDir dir;
    const std::string name = dir / "report.jsonl";
    RunReport report;
    // Open returns an empty string on success and an error text otherwise.
    ASSERT_EQ(report.Open(name), "");
    BatchSummary summary;
    // The names cover quotes and backslashes, control bytes, valid UTF-8 and one Latin-1 byte that
    // is not valid UTF-8. The script reads input_hex when present, so the invalid name must still
    // come back byte for byte.
    const std::vector<std::string> sources = {"a \"b\"\\c.jpg", "line\nbreak\x01.png", "caf\xc3\xa9.bmp",
                                              "latin1-\xe9.bmp"};
    for (const std::string& s : sources) {
        BatchFileResult r = Result(s, false, "why: \"quoted\"\n");
        r.Milliseconds = 12.5;
        report.Add(r);
        summary.Results.push_back(r);
        ++summary.Failed;
    }
    report.Close(summary, 0, 99, "2/4");
    // Records are separated by NUL bytes because names and reasons contain newlines. The script
    // asserts a final newline, a null source_bytes on every file line, and the counts and shard in
    // the summary line.
    const std::string script =
        "import json,sys\n"
        "lines=open(sys.argv[1],encoding='utf-8').read().split('\\n')\n"
        "assert lines[-1]=='', 'no final newline'\n"
        "objs=[json.loads(l) for l in lines[:-1]]\n"
        "for o in objs[:-1]:\n"
        "  assert o['type']=='file' and o['status']=='failed' and o['source_bytes'] is None\n"
        "  raw=bytes.fromhex(o['input_hex']) if 'input_hex' in o else o['input'].encode()\n"
        "  sys.stdout.buffer.write(raw+b'|'+o['reason'].encode()+b'|'+str(o['milliseconds']).encode()+b'\\0')\n"
        "s=objs[-1]\n"
        "assert s['type']=='summary' and s['files']==4 and s['failed']==4 and s['shard']=='2/4', s\n";
    WriteAll(dir / "check.py", std::vector<uint8_t>(script.begin(), script.end()));
    int status = -1;
    const std::vector<uint8_t> out = RunCapture("/usr/bin/python3 " + Quote(dir / "check.py") + " " + Quote(name), status);
    ASSERT_EQ(status, 0);
    std::string expected;
    // Python prints 12.5 as "12.5", matching the Milliseconds set above.
    for (const std::string& s : sources) expected += s + "|why: \"quoted\"\n|12.5" + std::string(1, '\0');
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
}

// Both a folder and a path whose folders do not exist give an error text, and the report stays
// closed.
TEST(RunReport, AFolderOrAMissingFolderCannotBeOpened) {
    ScratchDir dir;
    RunReport report;
    EXPECT_NE(report.Open(dir.path()), "");
    EXPECT_NE(report.Open(dir / "no/such/report.jsonl"), "");
    EXPECT_FALSE(report.IsOpen());
}

}  // namespace
}  // namespace tvx
