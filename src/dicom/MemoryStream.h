// A DCMTK input stream over bytes in memory, read the way DCMTK's file
// stream reads a file: the same answers to how much is left and whether the
// end is reached, so that DCMTK parses the bytes as it parses the file.
// Values are always loaded (there is no file to read them from later).
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcerror.h>
#include <dcmtk/dcmdata/dcistrma.h>
#include <dcmtk/dcmdata/dcostrma.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Platform.h"

class MemoryProducer : public DcmProducer {
  public:
    explicit MemoryProducer(std::string_view bytes) : bytes_(bytes) {}

    OFBool good() const override { return status_.good(); }
    OFCondition status() const override { return status_; }
    OFBool eos() override { return position_ >= bytes_.size(); }
    offile_off_t avail() override {
        return status_.good() ? static_cast<offile_off_t>(bytes_.size() - position_) : 0;
    }
    offile_off_t read(void* buffer, offile_off_t length) override {
        if (status_.bad() || length <= 0) return 0;
        const std::size_t count =
            std::min<std::size_t>(static_cast<std::size_t>(length), bytes_.size() - position_);
        std::memcpy(buffer, bytes_.data() + position_, count);
        position_ += count;
        return static_cast<offile_off_t>(count);
    }
    offile_off_t skip(offile_off_t length) override {
        if (status_.bad() || length <= 0) return 0;
        const std::size_t count =
            std::min<std::size_t>(static_cast<std::size_t>(length), bytes_.size() - position_);
        position_ += count;
        return static_cast<offile_off_t>(count);
    }
    void putback(offile_off_t count) override {
        if (status_.bad() || count == 0) return;
        if (count < 0 || static_cast<std::size_t>(count) > position_) {
            status_ = EC_PutbackFailed;
            return;
        }
        position_ -= static_cast<std::size_t>(count);
    }

  private:
    std::string_view bytes_;
    std::size_t position_ = 0;
    OFCondition status_ = EC_Normal;
};

// The producer is a base so that it exists before the stream that reads it.
class MemoryInputStream : private MemoryProducer, public DcmInputStream {
  public:
    explicit MemoryInputStream(std::string_view bytes)
        : MemoryProducer(bytes), DcmInputStream(static_cast<MemoryProducer*>(this)) {}
    DcmInputStreamFactory* newFactory() const override { return nullptr; }
};

// Takes all that DCMTK writes, appended to a string.
class StringConsumer : public DcmConsumer {
  public:
    explicit StringConsumer(std::string& bytes) : bytes_(bytes) {}

    OFBool good() const override { return OFTrue; }
    OFCondition status() const override { return EC_Normal; }
    OFBool isFlushed() const override { return OFTrue; }
    offile_off_t avail() const override { return offile_off_t{1} << 30; }
    offile_off_t write(const void* buffer, offile_off_t length) override {
        if (length <= 0) return 0;
        bytes_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
        return length;
    }
    void flush() override {}

  private:
    std::string& bytes_;
};

// A DCMTK output stream into a string; the consumer is a base so that it
// exists before the stream that writes into it.
class StringOutputStream : private StringConsumer, public DcmOutputStream {
  public:
    explicit StringOutputStream(std::string& bytes)
        : StringConsumer(bytes), DcmOutputStream(static_cast<StringConsumer*>(this)) {}
};

// A DCMTK input stream over an opened source read at offsets, through a
// buffer of its own: no opening of the file by name, no seeking, and a skip
// costs no call to the system. The file's size is the one it had when
// opened; a file that reads short ends there.
class SourceProducer : public DcmProducer {
  public:
    SourceProducer(const obscurion::platform::SourceFile& source, std::uint64_t start)
        : source_(source), start_(start), position_(start), size_(source.size()) {}

    OFBool good() const override { return status_.good(); }
    OFCondition status() const override { return status_; }
    OFBool eos() override { return position_ >= size_; }
    offile_off_t avail() override {
        return status_.good() && position_ < size_ ? static_cast<offile_off_t>(size_ - position_)
                                                   : 0;
    }
    offile_off_t read(void* buffer, offile_off_t length) override;
    offile_off_t skip(offile_off_t length) override {
        if (status_.bad() || length <= 0 || position_ >= size_) return 0;
        const std::uint64_t count =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(length), size_ - position_);
        position_ += count;
        return static_cast<offile_off_t>(count);
    }
    void putback(offile_off_t count) override {
        if (status_.bad() || count == 0) return;
        if (count < 0 || static_cast<std::uint64_t>(count) > position_ - start_) {
            status_ = EC_PutbackFailed;
            return;
        }
        position_ -= static_cast<std::uint64_t>(count);
    }

  private:
    static constexpr std::size_t BlockSize = 64 * 1024;
    const obscurion::platform::SourceFile& source_;
    std::uint64_t start_;
    std::uint64_t position_;
    std::uint64_t size_;
    std::string block_;             // the file's bytes from blockStart_
    std::uint64_t blockStart_ = 0;
    OFCondition status_ = EC_Normal;
};

class SourceInputStream : private SourceProducer, public DcmInputStream {
  public:
    SourceInputStream(const obscurion::platform::SourceFile& source, std::uint64_t start)
        : SourceProducer(source, start), DcmInputStream(static_cast<SourceProducer*>(this)) {}
    DcmInputStreamFactory* newFactory() const override { return nullptr; }
};

inline offile_off_t SourceProducer::read(void* buffer, offile_off_t length) {
    if (status_.bad() || length <= 0 || position_ >= size_) return 0;
    auto* to = static_cast<char*>(buffer);
    std::uint64_t wanted =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(length), size_ - position_);
    offile_off_t done = 0;
    while (wanted > 0) {
        // From the block where it holds the bytes, else a new block from here.
        if (position_ < blockStart_ || position_ >= blockStart_ + block_.size()) {
            block_.clear();
            blockStart_ = position_;
            const std::size_t blockLength =
                static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, size_ - position_));
            if (!source_.readRange(position_, blockLength, block_)) {
                size_ = position_;  // it reads short: it ends here
                break;
            }
        }
        const std::size_t at = static_cast<std::size_t>(position_ - blockStart_);
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(wanted, block_.size() - at));
        std::memcpy(to + done, block_.data() + at, count);
        done += static_cast<offile_off_t>(count);
        position_ += count;
        wanted -= count;
    }
    return done;
}
