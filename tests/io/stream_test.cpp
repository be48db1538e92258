// Streams and the bounds-checked cursor every reader parses through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/error.h"
#include "io/stream.h"
#include "test_util.h"

namespace tvx {
namespace {

using test::ReadAll;
using test::ScratchDir;

// Traced on the five bytes: U16LE takes 01 02 as 0x0201, U16BE takes 03 04 as 0x0304, and U32LE
// then finds one byte where four are needed, so it yields 0, sets the failure and leaves the
// cursor at the end (Left() is 0), after which U8 also yields 0.
TEST(ByteCursor, NeverReadsPastItsEnd) {
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    ByteCursor c(data, sizeof data);
    EXPECT_EQ(c.U16LE(), 0x0201);
    EXPECT_EQ(c.U16BE(), 0x0304);
    EXPECT_FALSE(c.Failed());
    EXPECT_EQ(c.U32LE(), 0u);  // only one byte left: zeros, failed, at the end
    EXPECT_TRUE(c.Failed());
    EXPECT_EQ(c.Left(), 0u);
    EXPECT_EQ(c.U8(), 0);

    ByteCursor d(data, sizeof data);
    // Skip(3) leaves two bytes, too few for a four-byte read, so the read fails rather than
    // returning a partial value.
    d.Skip(3);
    EXPECT_EQ(d.U32BE(), 0u);
    EXPECT_TRUE(d.Failed());

    ByteCursor e(data, sizeof data);
    uint8_t out[8];
    // Asking for 8 of 5 bytes copies the five that exist (out[4] is 5) and zeroes the rest (out[5]
    // is 0), so the caller never sees stale buffer contents.
    e.Bytes(out, 8);
    EXPECT_TRUE(e.Failed());
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(out[5], 0);
    // A seek past the end stops at the end, 5; Has(n) holds only while at least n bytes remain.
    e.SeekTo(6);
    EXPECT_EQ(e.Pos(), 5u);
    EXPECT_FALSE(ByteCursor(data, sizeof data).Has(6));
    EXPECT_TRUE(ByteCursor(data, sizeof data).Has(5));
}

TEST(TMemoryStream, ReadsWritesAndGrows) {
    TMemoryStream s;
    EXPECT_EQ(s.Write("abc", 3), 3);
    // Seeking to 5 on a 3-byte stream and writing there grows it to 6, filling bytes 3 and 4 with
    // zeros.
    s.Seek(5);
    EXPECT_EQ(s.Write("z", 1), 1);
    EXPECT_EQ(s.Size(), 6);
    EXPECT_EQ(s.Data()[3], 0);  // the gap reads as zeros
    s.Seek(1);
    char buf[10] = {};
    // From position 1 only five bytes remain, so a 10-byte read returns 5; at the end a read
    // returns 0, and a negative seek lands at 0.
    EXPECT_EQ(s.Read(buf, 10), 5);
    EXPECT_EQ(std::string(buf, 2), "bc");
    EXPECT_EQ(s.Read(buf, 1), 0);
    EXPECT_EQ(s.Seek(-4), 0);
}

TEST(TFileStream, OpenErrorsCarryTheNameAndReason) {
    ScratchDir dir;
    try {
        TFileStream f(dir / "none", TFileStream::OpenRead);
        FAIL();
    } catch (const EFileError& e) {
        // The message is the operation, the quoted path, then the system's error text after a full
        // stop.
        EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + (dir / "none") + "\". No such file or directory");
    }
    try {
        TFileStream f(dir / "no/dir", TFileStream::Create);
        FAIL();
    } catch (const EFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + (dir / "no/dir") + "\". No such file or directory");
    }
    TFileStream w(dir / "f", TFileStream::Create);
    EXPECT_EQ(w.Write("hello", 5), 5);
    EXPECT_EQ(w.Size(), 5);
    EXPECT_TRUE(w.Close());
    TFileStream r(dir / "f", TFileStream::OpenRead);
    EXPECT_EQ(r.Size(), 5);
    r.Seek(3);
    char buf[4] = {};
    // From position 3 of a 5-byte file only 2 bytes can be read.
    EXPECT_EQ(r.Read(buf, 4), 2);
    EXPECT_EQ(r.Position(), 5);
}

TEST(TSafeFileWriter, CommitRenamesAndDiscardRemoves) {
    ScratchDir dir;
    const std::string target = dir / "t.bin";
    {
        TSafeFileWriter w(target);
        const std::string tmp = w.TempName();
        // The temporary file sits beside the target and starts with ".t.bin.", so Commit renames
        // within one folder.
        EXPECT_EQ(std::filesystem::path(tmp).parent_path(), dir.path());
        EXPECT_EQ(std::filesystem::path(tmp).filename().string().rfind(".t.bin.", 0), 0u);
        w.Stream().Write("new", 3);
        EXPECT_FALSE(std::filesystem::exists(target));
        w.Commit();
        EXPECT_FALSE(std::filesystem::exists(tmp));
    }
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    {
        TSafeFileWriter w(target);
        w.Stream().Write("other", 5);
    }  // dropped without Commit
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A target name near the length limit still gets a temporary name that fits.
    const std::string longName = dir / (std::string(250, 'n') + ".bmp");
    TSafeFileWriter w(longName);
    w.Stream().Write("x", 1);
    w.Commit();
    EXPECT_TRUE(std::filesystem::exists(longName));
}

TEST(TSafeFileWriter, ReplacesASymbolicLinkNeverItsTarget) {
    ScratchDir dir;
    const std::string real = dir / "real.bin", link = dir / "link.bin";
    test::WriteAll(real, {'o'});
    chmod(real.c_str(), 0755);  // an executable target lends the new file nothing
    std::filesystem::create_symlink(real, link);
    {
        TSafeFileWriter w(link);
        w.Stream().Write("n", 1);
        w.Commit();
    }
    // The link itself is replaced by a regular file; the file it pointed at keeps 'o' and its
    // executable bits are not copied.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ReadAll(link), (std::vector<uint8_t>{'n'}));
    EXPECT_EQ(ReadAll(real), (std::vector<uint8_t>{'o'}));
    struct stat st {};
    ASSERT_EQ(stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST(TFileStream, RefusesAFifoWithoutWaitingForAWriter) {
    ScratchDir dir;
    const std::string fifo = dir / "x.png";
    // Opening a FIFO for reading would normally block until a writer appears, so the test would
    // hang if the open were not refused.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    try {
        TFileStream s(fifo, TFileStream::OpenRead);
        FAIL() << "a FIFO was opened";
    } catch (const EFileError& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file (a FIFO)"), std::string::npos) << e.what();
    }
}

TEST(TSafeFileWriter, RefusesAFileTheUserMayNotWrite) {
    // Root bypasses the 0444 permission check, so the refusal cannot be seen.
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    ScratchDir dir;
    const std::string ro = dir / "ro.bin";
    test::WriteAll(ro, {'o'});
    chmod(ro.c_str(), 0444);
    try {
        TSafeFileWriter w(ro);
        FAIL();
    } catch (const EFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + ro + "\". Permission denied");
    }
    EXPECT_EQ(ReadAll(ro), (std::vector<uint8_t>{'o'}));
}

// A run killed while writing leaves nothing in the target folder, and a replaced file keeps its mode.
TEST(TSafeFileWriter, AKilledWriterLeavesNoTemporaryFileAndModesAreKept) {
    ScratchDir dir;
    const std::string target = dir / "t.bin";
    test::WriteAll(target, {'o'});
    chmod(target.c_str(), 0640);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TSafeFileWriter w(target);
        std::vector<char> big(1 << 20, 'x');
        w.Stream().Write(big.data(), int64_t(big.size()));
        // SIGKILL skips every destructor, so nothing in the writer's cleanup runs before the
        // folder is checked.
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "only the target";
    EXPECT_EQ(ReadAll(target), (std::vector<uint8_t>{'o'}));

    {
        TSafeFileWriter w(target);
        w.Stream().Write("n", 1);
        w.Commit();
    }
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // umask can only be read by setting it, so it is set and then restored at once.
    const mode_t mask = umask(022);
    umask(mask);
    TSafeFileWriter w(dir / "new.bin");
    w.Stream().Write("n", 1);
    w.Commit();
    ASSERT_EQ(stat((dir / "new.bin").c_str(), &st), 0);
    // A file that did not exist before gets the default 0666 less the process umask.
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
}

}  // namespace
}  // namespace tvx
