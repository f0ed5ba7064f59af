#pragma once

#include <memory>
#include <set>
#include <vector>

#include "md/MD_Export.h"
#include "md/MD_Message.h"

namespace MD {

// Every operation of MD_Message for one encoding. The three encodings share these bodies and
// differ only in their codec, the Format: its header, how a field's header is read and
// written, and its rules for reads, updates and errors (defined with the library's sources).
// IterMap, mInt and MsgT are thin classes over it.
template <typename Format>
class MD_API EncodedMessage : public MD_Message {
public:
    ~EncodedMessage() override;

    unsigned char getPB() const override;
    const char* getRaw(unsigned short id, unsigned char& type, unsigned int& size) const override;
    std::unique_ptr<MD_Message> createEmpty() const override;
    std::unique_ptr<MD_Message> clone() const override;
    std::unique_ptr<MD_Message> extract() override;

protected:
    // An empty message of this format on the process-wide pools: the header written.
    EncodedMessage();
    // On the given pools, nothing written: filled by fromBytes or a copy.
    explicit EncodedMessage(const Allocator& alloc);

    bool getImpl(unsigned short id, char& out) const override;
    bool getImpl(unsigned short id, int& out) const override;
    bool getImpl(unsigned short id, long long& out) const override;
    bool getImpl(unsigned short id, float& out) const override;
    bool getImpl(unsigned short id, double& out) const override;
    bool getImpl(unsigned short id, String& out) const override;
    bool getImpl(unsigned short id, Buffer& out) const override;
    bool getImpl(unsigned short id, MD_DateTime& out) const override;
    bool getImpl(unsigned short id, MD_EpochNS& out) const override;
    bool addImpl(unsigned short id, char value) override;
    bool addImpl(unsigned short id, int value) override;
    bool addImpl(unsigned short id, long long value) override;
    bool addImpl(unsigned short id, float value) override;
    bool addImpl(unsigned short id, double value) override;
    bool addImpl(unsigned short id, String value) override;
    bool addImpl(unsigned short id, Buffer value) override;
    bool addImpl(unsigned short id, MD_DateTime value) override;
    bool addImpl(unsigned short id, MD_EpochNS value) override;
    bool updateImpl(unsigned short id, char value) override;
    bool updateImpl(unsigned short id, int value) override;
    bool updateImpl(unsigned short id, long long value) override;
    bool updateImpl(unsigned short id, float value) override;
    bool updateImpl(unsigned short id, double value) override;
    bool updateImpl(unsigned short id, String value) override;
    bool updateImpl(unsigned short id, Buffer value) override;
    bool updateImpl(unsigned short id, MD_DateTime value) override;
    bool updateImpl(unsigned short id, MD_EpochNS value) override;

public:
    bool erase(const std::vector<unsigned short>& ids) override;
    bool erase(const std::set<unsigned short>& ids) override;
    bool erase(unsigned short id) override;
    void clear() override;
    bool empty() const override;
    bool exists(unsigned short id) const override;
    const char* data() const override;
    bool fromBytes(const unsigned char* bytes, unsigned int length) override;
    unsigned int size() const override;
    void appendFieldIds(std::vector<unsigned short>& ids) const override;

private:
    // The index entry of id when it describes the field as a read takes it; else null, with
    // offset set to the field's recorded offset (0: absent).
    MD_LOCAL const Optimizer::Entry* recorded(unsigned short id, size_t& offset) const;
    template <typename T>
    MD_LOCAL bool read(unsigned short id, T& out) const;
    // A read that takes the field's header from the bytes again, with every check and report.
    template <typename T>
    MD_LOCAL bool readAt(size_t offset, T& out) const;
    template <typename T>
    MD_LOCAL static void deliver(const char* payload, size_t length, T& out);
    template <typename T>
    MD_LOCAL bool append(unsigned short id, const T& value);
    template <typename T>
    MD_LOCAL bool replace(unsigned short id, const T& value);
    template <typename Ids>
    MD_LOCAL bool eraseMany(const Ids& ids);
    // Indexes the fields from pos to the end, stripping those that cannot be recorded.
    MD_LOCAL void parse(size_t pos);
    // Bytes of the field at offset, up to the end of the message when it runs past it.
    MD_LOCAL size_t fieldSpan(size_t offset) const;
    MD_LOCAL void writeHeader();
};

}  // namespace MD
