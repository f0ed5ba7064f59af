#pragma once

#include "md/MD_Message.h"

namespace MD {

// Self-describing encoding (format id 78, header "NVQ1"): each field has an
// 8-byte header {id, type code, payload length}, big-endian, then the payload;
// numbers are big-endian except DATETIME and EPOCH_NSEC (little-endian).
class MD_API MsgT : public MD_Message {
public:
    MsgT();
    ~MsgT() override;

    unsigned char getPB() const override;
    const char* getRaw(unsigned short id, unsigned char& type, unsigned int& size) const override;
    std::unique_ptr<MD_Message> createEmpty() const override;
    std::unique_ptr<MD_Message> clone() const override;
    std::unique_ptr<MD_Message> extract() override;

protected:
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
    friend class MD_Message;
    // On the given pools, nothing written: filled by fromBytes or a copy.
    explicit MsgT(const Allocator& alloc);
};

}  // namespace MD
