#pragma once

#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "md/MD_DateTime.h"
#include "md/MD_EpochNS.h"
#include "md/MD_Export.h"
#include "md/MD_Variant.h"
#include "md/MsgData.h"
#include "md/Optimizer.h"
#include "md/PBFormat.h"
#include "md/ReusableContainer.h"
#include "md/ReusableContainerWrapper.h"

namespace MD {

class MD_FieldMap;
struct MessageStorage;

// A market-data message: typed fields, each a 16-bit id with one value, kept as
// one serialized byte string in one of three encodings (IterMap, mInt, MsgT)
// plus an index from field id to the field's offset in those bytes. The bytes
// are the message: every read and write works on them directly.
//
// Received bytes are outside input: no operation reads or writes outside the
// message's bytes, whatever they hold. Bad fields are stripped when the bytes
// are taken in; a field that runs past the end is indexed but cannot be read.
class MD_API MD_Message {
public:
    // A text value: characters without the terminating NUL.
    struct String {
        const char* data;
        unsigned short length;
    };
    // A binary value.
    struct Buffer {
        const char* data;
        unsigned short length;
    };

    // The pools a new message takes its byte buffer and index from, and (for the
    // factories that take an Allocator) its object; an empty pointer selects the
    // process-wide pool.
    struct Allocator {
        std::shared_ptr<ReusableContainer<MsgData>> buffers;
        std::shared_ptr<ReusableContainer<Optimizer>> indexes;
        std::shared_ptr<ReusableContainer<MessageStorage>> messages;
    };
    static const Allocator DEFAULT_ALLOCATOR;

    // Walks the fields in the order of the bytes; each value is read as get(id, MD_Variant&)
    // reads it, and is empty for a field that read cannot take.
    class MD_API const_iterator {
    public:
        typedef std::forward_iterator_tag iterator_category;
        typedef std::pair<unsigned short, MD_Variant> value_type;
        typedef std::ptrdiff_t difference_type;
        typedef const value_type* pointer;
        typedef const value_type& reference;

        const_iterator();
        const_iterator(const const_iterator& other);
        const_iterator& operator=(const_iterator other);
        ~const_iterator();

        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const;
        reference operator*() const { return m_value; }
        pointer operator->() const { return &m_value; }
        const_iterator& operator++();
        const_iterator operator++(int);
        unsigned short getId() const;

    private:
        friend class MD_Message;
        explicit const_iterator(const MD_Message* message);
        void updateval();

        const MD_Message* m_message;
        std::vector<unsigned short> m_ids;
        int m_position;
        value_type m_value;
    };

    explicit MD_Message(const Allocator& alloc);
    MD_Message();
    virtual ~MD_Message();
    MD_Message(const MD_Message&) = delete;
    MD_Message& operator=(const MD_Message&) = delete;

    // --- virtual operations, in slot order ---
    virtual unsigned char getPB() const = 0;
    // The field's payload, its type code and payload size; nullptr when the field
    // is absent or does not lie wholly within the message.
    virtual const char* getRaw(unsigned short id, unsigned char& type,
                               unsigned int& size) const = 0;
    virtual std::unique_ptr<MD_Message> createEmpty() const = 0;
    virtual std::unique_ptr<MD_Message> clone() const = 0;
    virtual std::unique_ptr<MD_Message> extract() = 0;

protected:
    virtual bool getImpl(unsigned short id, char& out) const = 0;
    virtual bool getImpl(unsigned short id, int& out) const = 0;
    virtual bool getImpl(unsigned short id, long long& out) const = 0;
    virtual bool getImpl(unsigned short id, float& out) const = 0;
    virtual bool getImpl(unsigned short id, double& out) const = 0;
    virtual bool getImpl(unsigned short id, String& out) const = 0;
    virtual bool getImpl(unsigned short id, Buffer& out) const = 0;
    virtual bool getImpl(unsigned short id, MD_DateTime& out) const = 0;
    virtual bool getImpl(unsigned short id, MD_EpochNS& out) const = 0;

    virtual bool addImpl(unsigned short id, char value) = 0;
    virtual bool addImpl(unsigned short id, int value) = 0;
    virtual bool addImpl(unsigned short id, long long value) = 0;
    virtual bool addImpl(unsigned short id, float value) = 0;
    virtual bool addImpl(unsigned short id, double value) = 0;
    virtual bool addImpl(unsigned short id, String value) = 0;
    virtual bool addImpl(unsigned short id, Buffer value) = 0;
    virtual bool addImpl(unsigned short id, MD_DateTime value) = 0;
    virtual bool addImpl(unsigned short id, MD_EpochNS value) = 0;

    virtual bool updateImpl(unsigned short id, char value) = 0;
    virtual bool updateImpl(unsigned short id, int value) = 0;
    virtual bool updateImpl(unsigned short id, long long value) = 0;
    virtual bool updateImpl(unsigned short id, float value) = 0;
    virtual bool updateImpl(unsigned short id, double value) = 0;
    virtual bool updateImpl(unsigned short id, String value) = 0;
    virtual bool updateImpl(unsigned short id, Buffer value) = 0;
    virtual bool updateImpl(unsigned short id, MD_DateTime value) = 0;
    virtual bool updateImpl(unsigned short id, MD_EpochNS value) = 0;

public:
    virtual bool erase(const std::vector<unsigned short>& ids) = 0;
    virtual bool erase(const std::set<unsigned short>& ids) = 0;
    virtual bool erase(unsigned short id) = 0;
    virtual void clear() = 0;
    virtual bool empty() const = 0;
    virtual bool exists(unsigned short id) const = 0;
    virtual const char* data() const = 0;
    // Replaces the content with a copy of received bytes (header included) and
    // indexes them; bad fields are stripped. False only for a null pointer.
    virtual bool fromBytes(const unsigned char* bytes, unsigned int length) = 0;
    virtual unsigned int size() const = 0;
    virtual void appendFieldIds(std::vector<unsigned short>& ids) const = 0;

    // --- typed access ---
    // A typed get reads a field of one field-map type into one C++ type:
    //
    //   field map type     read into
    //   CHAR               char
    //   INT (OPTI_PRICE)   int
    //   INT64              long long
    //   FLOAT              float
    //   DOUBLE             double
    //   STRING             String, or std::string through get / getString
    //   BUFFER             Buffer
    //   DATETIME           MD_DateTime
    //   EPOCH_NSEC         MD_EpochNS
    //   any other          none: getRaw gives its bytes
    //
    // IterMap and mInt go by the dictionary's type of the id, MsgT by the type written in the
    // field. A get of an absent field returns false and writes nothing. A get into another type
    // also returns false and leaves out as it was; IterMap then writes "IterMap Error: Attempting
    // to GET a field of incorrect type OR overflow error" and MsgT "MsgT Error: Attempting to GET
    // a field of incorrect type!" to the standard error stream, each followed by the field's id,
    // type and size on three lines, and mInt writes nothing. A received field that runs past the
    // end of the bytes fails in the same way.
    bool get(unsigned short id, char& out) const { return getImpl(id, out); }
    bool get(unsigned short id, int& out) const { return getImpl(id, out); }
    bool get(unsigned short id, long long& out) const { return getImpl(id, out); }
    bool get(unsigned short id, float& out) const { return getImpl(id, out); }
    bool get(unsigned short id, double& out) const { return getImpl(id, out); }
    bool get(unsigned short id, String& out) const { return getImpl(id, out); }
    bool get(unsigned short id, Buffer& out) const { return getImpl(id, out); }
    bool get(unsigned short id, MD_DateTime& out) const { return getImpl(id, out); }
    bool get(unsigned short id, MD_EpochNS& out) const { return getImpl(id, out); }
    bool get(unsigned short id, std::string& out) const;
    bool getString(unsigned short id, std::string& out) const;

    bool add(unsigned short id, char value) { return addImpl(id, value); }
    bool add(unsigned short id, int value) { return addImpl(id, value); }
    bool add(unsigned short id, long long value) { return addImpl(id, value); }
    bool add(unsigned short id, float value) { return addImpl(id, value); }
    bool add(unsigned short id, double value) { return addImpl(id, value); }
    bool add(unsigned short id, String value) { return addImpl(id, value); }
    bool add(unsigned short id, Buffer value) { return addImpl(id, value); }
    bool add(unsigned short id, MD_DateTime value) { return addImpl(id, value); }
    bool add(unsigned short id, MD_EpochNS value) { return addImpl(id, value); }
    // Texts longer than 65,535 characters are refused (false), never cut.
    bool add(unsigned short id, const std::string& s);
    bool add(unsigned short id, const char* s);
    bool addString(unsigned short id, const std::string& s);
    bool addString(unsigned short id, const char* s);
    bool addString(unsigned short id, const char* s, unsigned short length);

    bool update(unsigned short id, char value) { return updateImpl(id, value); }
    bool update(unsigned short id, int value) { return updateImpl(id, value); }
    bool update(unsigned short id, long long value) { return updateImpl(id, value); }
    bool update(unsigned short id, float value) { return updateImpl(id, value); }
    bool update(unsigned short id, double value) { return updateImpl(id, value); }
    bool update(unsigned short id, String value) { return updateImpl(id, value); }
    bool update(unsigned short id, Buffer value) { return updateImpl(id, value); }
    bool update(unsigned short id, MD_DateTime value) { return updateImpl(id, value); }
    bool update(unsigned short id, MD_EpochNS value) { return updateImpl(id, value); }
    bool update(unsigned short id, const std::string& s);
    bool update(unsigned short id, const char* s);
    bool updateString(unsigned short id, const std::string& s);
    bool updateString(unsigned short id, const char* s);
    bool updateString(unsigned short id, const char* s, unsigned short length);

    // Through a variant whose type the dictionary chooses. add/update refuse a
    // variant whose tag is not the field's dictionary type.
    bool get(unsigned short id, MD_Variant& out) const;
    bool add(unsigned short id, const MD_Variant& value);
    bool update(unsigned short id, const MD_Variant& value);

    // Copies every field of other into this message (add, else update).
    void copyMsg(const MD_Message& other);
    // num / denom + whole from three INT fields (defaults 0, 0, 100).
    bool getWND(unsigned short whole_id, unsigned short num_id, unsigned short denom_id,
                double& out) const;

    void get_field_ids(std::vector<unsigned short>& ids) const;
    size_t fieldCount() const;
    // Exchanges bytes and index (each with its pool); class and dictionary stay.
    void swap(MD_Message& other);
    const_iterator begin() const;
    const_iterator end() const;
    void print() const {}

    // --- factories ---
    // A message of the format bytes[0] names holding a copy of the bytes; empty
    // for an unknown format, a null pointer or a length of 0.
    static std::unique_ptr<MD_Message> createFromBytes(const unsigned char* bytes,
                                                       unsigned int length, const Allocator& alloc);
    static std::unique_ptr<MD_Message> createFromBytes(const unsigned char* bytes,
                                                       unsigned int length);
    static std::unique_ptr<MD_Message> createFromPB(unsigned char pb);
    // The format named by "message/preferred.conf" (MsgT by default).
    static std::unique_ptr<MD_Message> createPreferred(bool useCached = true);

    // Message objects are made in pooled storage (MessageStorage), so that a
    // decode in steady state takes nothing from the heap: plain new uses the
    // process-wide pool, new (alloc) the allocator's own. Inside a PoolReturnBatch
    // the storage goes back at the end of the batch.
    static void* operator new(std::size_t size);
    static void* operator new(std::size_t size, const Allocator& alloc);
    static void operator delete(void* p, std::size_t size);
    static void operator delete(void* p, const Allocator& alloc);

protected:
    void printError(unsigned short id, unsigned char type, size_t size) const;

    const MD_FieldMap* m_map;
    ReusableContainerWrapper<MsgData> m_buffer;
    ReusableContainerWrapper<Optimizer> m_index;
};

// Prints every field, one line each: name (or id) at width 22, " = ", value.
MD_API std::ostream& operator<<(std::ostream& os, const MD_Message& message);

}  // namespace MD
