#pragma once
// Byte streams for readers and writers, and a bounds-checked cursor for parsing held bytes.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tvx {

class TStream {
public:
    virtual ~TStream() = default;
    // Return the number of bytes actually moved (fewer at the end of data or on a write failure).
    virtual int64_t Read(void* buf, int64_t n) = 0;
    virtual int64_t Write(const void* buf, int64_t n) = 0;
    // Absolute position; returns the new position.
    virtual int64_t Seek(int64_t pos) = 0;
    virtual int64_t Position() const = 0;
    virtual int64_t Size() = 0;
    int64_t Remaining() { return Size() - Position(); }
};

// stdio-backed file stream. The constructors raise EFileError with the platform texts
// "Cannot open file "%s". %s" / "Cannot create file "%s". %s". OpenRead opens regular files only, without
// waiting: a FIFO, device or socket is refused at once.
class TFileStream : public TStream {
public:
    enum Mode { OpenRead, Create };
    TFileStream(const std::string& name, Mode mode);
    // Takes over an already open file (closed with the stream).
    TFileStream(std::FILE* f, const std::string& name);
    ~TFileStream() override;
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    int64_t Read(void* buf, int64_t n) override;
    int64_t Write(const void* buf, int64_t n) override;
    int64_t Seek(int64_t pos) override;
    int64_t Position() const override;
    int64_t Size() override;
    // Flushes and closes; false when any write or the close failed.
    bool Close();
    // Flushes the buffered bytes to the file (and with toDisk to the device); false on failure.
    bool Flush(bool toDisk = false);
    // The open file's descriptor, -1 when closed.
    int Descriptor() const;
    const std::string& Name() const { return name_; }

private:
    std::FILE* f_ = nullptr;
    std::string name_;
    bool failed_ = false;
};

// Writes a file through a temporary file in the target's folder; Commit renames it over the target,
// anything else removes it, so the target is always the old file or the new one, never missing or
// partial, and keeps the old file's permission bits. A symbolic link at the target's name is replaced by
// the new file; the file it pointed to is left as it was. Where the file system allows, the temporary file has
// no name until Commit links it as ".NAME.XXXXXX.tmp" right before the rename, so a process killed while
// writing leaves nothing behind; elsewhere it is created under that name (exclusively). Raises EFileError
// "Cannot create file "%s". %s" naming the target.
class TSafeFileWriter {
public:
    // Process-wide: flush the file to the device before the rename and the folder after it (--sync).
    static inline bool SyncToDisk = false;

    explicit TSafeFileWriter(const std::string& target);
    ~TSafeFileWriter();  // discards unless committed
    TSafeFileWriter(const TSafeFileWriter&) = delete;
    TSafeFileWriter& operator=(const TSafeFileWriter&) = delete;
    TStream& Stream() { return *stream_; }
    const std::string& TempName() const { return tempName_; }
    // Closes and renames over the target; raises EFileError when the close or the rename fails.
    void Commit();
    // Closes and removes the temporary file.
    void Discard();

private:
    std::string name_;    // as given, for messages
    std::string target_;  // the name replaced (a symbolic link there is replaced itself, not followed)
    std::string tempName_;
    bool unnamed_ = false;  // the temporary file has no name yet
    std::unique_ptr<TFileStream> stream_;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}
    TMemoryStream(const void* data, size_t n);
    int64_t Read(void* buf, int64_t n) override;
    int64_t Write(const void* buf, int64_t n) override;
    int64_t Seek(int64_t pos) override;
    int64_t Position() const override { return pos_; }
    int64_t Size() override { return int64_t(data_.size()); }
    const std::vector<uint8_t>& Data() const { return data_; }
    std::vector<uint8_t>& Data() { return data_; }

private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

// Reads little/big-endian fields from a held buffer; never passes its end. A read past the end yields
// zeros and sets Failed(), so a parser can check once after a group of fields.
class ByteCursor {
public:
    ByteCursor(const uint8_t* data, size_t size) : p_(data), size_(size) {}
    size_t Pos() const { return pos_; }
    size_t Size() const { return size_; }
    size_t Left() const { return size_ - pos_; }
    bool Failed() const { return failed_; }
    bool Has(size_t n) const { return n <= size_ - pos_; }
    void Skip(size_t n);
    void SeekTo(size_t pos);
    uint8_t U8();
    uint16_t U16LE();
    uint32_t U32LE();
    int32_t I32LE() { return int32_t(U32LE()); }
    uint16_t U16BE();
    uint32_t U32BE();
    // Copies n bytes (zeros past the end).
    void Bytes(void* out, size_t n);
    const uint8_t* Here() const { return p_ + pos_; }

private:
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Appends little/big-endian fields to a byte buffer: the writing side of ByteCursor, for headers that are
// put together in memory and written in one piece.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
    void U8(uint32_t v) { out_.push_back(uint8_t(v)); }
    void U16LE(uint32_t v) { U8(v), U8(v >> 8); }
    void U32LE(uint32_t v) { U16LE(v), U16LE(v >> 16); }
    void I32LE(int32_t v) { U32LE(uint32_t(v)); }
    void U16BE(uint32_t v) { U8(v >> 8), U8(v); }
    void U32BE(uint32_t v) { U16BE(v >> 16), U16BE(v); }
    void Bytes(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + n);
    }
    void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    size_t Size() const { return out_.size(); }
    // Overwrites a field written earlier (a size known only at the end).
    void PutU32LEAt(size_t pos, uint32_t v) {
        for (int i = 0; i < 4; ++i) out_[pos + size_t(i)] = uint8_t(v >> (8 * i));
    }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace tvx
