#pragma once

#include "md/MD_Message.h"

namespace MD {

// Dictionary-typed encoding (format id 1): each field is its 16-bit id, a length
// prefix for STRING (16-bit, counts the NUL) and BUFFER (32-bit), then the
// payload, little-endian. Payload sizes come from the field dictionary.
class MD_API IterMap : public MD_Message {
public:
    // A view of one field in a buffer: a pointer to its first byte (the id).
    // It does not know where the buffer ends; build it only on a field that
    // lies wholly in the bytes (e.g. one that getRaw reaches).
    class MD_API Field {
    public:
        explicit Field(char* at) : m_at(at) {}
        unsigned short id() const;
        unsigned char type() const;
        unsigned int size() const;
        char* data_ptr() const;
        operator MD_Message::Buffer() const;
        operator MD_Message::String() const;
        operator MD_EpochNS() const;
        operator char() const;
        operator int() const;
        operator float() const;
        operator double() const;
        operator long long() const;

    private:
        char* m_at;
    };

    IterMap();
    ~IterMap() override;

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
    explicit IterMap(const Allocator& alloc);
};

}  // namespace MD
