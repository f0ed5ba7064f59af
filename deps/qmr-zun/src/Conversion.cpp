/*
 * Converts whole strings in two passes over the platform codec: the first, with a null output,
 * only counts the units, the second writes them into a buffer of that size. Empty text returns
 * early, before its encoding is looked at. Codec error codes become exceptions that share one
 * location prefix, except for untranslatable text, which gives an empty string. The result is
 * copied out of the buffer, which lives only for the call.
 */
#include "zun/Conversion.h"

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/numeric/conversion/cast.hpp>

#include "platform/TextCodec.h"

namespace ZUN {
namespace ConvertDetail {
namespace Private {
namespace {

const char* const kLocation =
    "deps/qmr-md-message-mt/deps/qmr-zun/source/zun/private/convert/Conversion";

// Exception constructors call this while initialising their std::runtime_error base, which keeps
// its own copy of the text, so the temporary string may end there.
std::string located(const std::string& message) {
    return std::string(kLocation) + ": " + message;
}

class NULLStringException : public std::runtime_error {
public:
    NULLStringException() : std::runtime_error(located("Input string is NULL")) {}
};

class EncodingTypeException : public std::runtime_error {
public:
    explicit EncodingTypeException(int encoding)
        : std::runtime_error(located("Invalid encoding type: " + std::to_string(encoding))) {}
};

class InputOverflowException : public std::runtime_error {
public:
    InputOverflowException() : std::runtime_error(located("Input string is too long")) {}
};

class ArgumentException : public std::runtime_error {
public:
    // An empty detail also drops the colon, so the text ends in the bare exception name.
    explicit ArgumentException(const std::string& detail)
        : std::runtime_error(
              located(detail.empty() ? "ArgumentException" : "ArgumentException: " + detail)) {}
};

class OutputLengthException : public std::runtime_error {
public:
    explicit OutputLengthException(int code)
        : std::runtime_error(
              located("Could not get output length. Error code: " + std::to_string(code))) {}
};

class ConversionException : public std::runtime_error {
public:
    explicit ConversionException(int code)
        : std::runtime_error(
              located("String conversion failed. Error code: " + std::to_string(code))) {}
};

// One conversion's output: results of up to 128 units stay in the inline area, longer
// ones go to a heap area.
template <typename Unit>
class ConvertBuffer {
public:
    static constexpr int kInline = 128;

    // Room for at least n units.
    Unit* area(int n) {
        if (n <= kInline)
            return m_inline;
        // m_capacity counts heap units only and starts at 0, so the first long request allocates.
        // A larger request frees the previous area without copying it, which makes earlier heap
        // pointers invalid.
        if (m_capacity < n) {
            m_heap.reset(new Unit[static_cast<size_t>(n)]);
            m_capacity = n;
        }
        return m_heap.get();
    }

private:
    // Left uninitialised, as is the heap area, so only units the codec has written may be read.
    Unit m_inline[kInline];
    std::unique_ptr<Unit[]> m_heap;
    int m_capacity = 0;
};

void checkEncoding(EncodingType encoding) {
    if (encoding != SYSTEM_CODE_PAGE && encoding != UTF8) {
        throw EncodingTypeException(static_cast<int>(encoding));
    }
}

}  // namespace
}  // namespace Private

using namespace Private;

std::string toNarrow(const std::wstring& text, EncodingType encoding) {
    const int length = boost::numeric_cast<int>(text.size());
    // Tested before the encoding, so empty text with an unknown encoding returns an empty string
    // instead of throwing.
    if (length == 0)
        return std::string();
    // Both encodings are UTF-8 on this platform; the value is still checked.
    checkEncoding(encoding);

    int error = 0;
    const int n = platform::wideToNarrow(text.data(), length, nullptr, 0, &error);
    if (n <= 0) {
        if (error == platform::kErrorNoUnicodeTranslation)
            return std::string();
        if (error == platform::kErrorInvalidFlags) {
            throw ArgumentException("WideCharToMultiByte: ERROR_INVALID_FLAGS");
        }
        throw OutputLengthException(error);
    }
    ConvertBuffer<char> buffer;
    char* out = buffer.area(n);
    // The same input is encoded again into exactly n units, so any other count means the codec
    // failed and error holds the reason.
    const int written = platform::wideToNarrow(text.data(), length, out, n, &error);
    if (written != n) {
        if (error == platform::kErrorNoUnicodeTranslation)
            return std::string();
        if (error == platform::kErrorInvalidFlags) {
            throw ArgumentException("WideCharToMultiByte: ERROR_INVALID_FLAGS");
        }
        throw ConversionException(error);
    }
    // The codec adds no terminator, so the length is passed explicitly.
    return std::string(out, static_cast<size_t>(n));
}

std::wstring toWide(const char* text, EncodingType encoding) {
    if (text == nullptr)
        throw NULLStringException();
    const size_t size = std::strlen(text);
    if (size == 0)
        return std::wstring();
    checkEncoding(encoding);
    // Compared while still a size_t, since the cast to int below could not hold a larger value.
    if (size > static_cast<size_t>(INT_MAX))
        throw InputOverflowException();
    const int length = static_cast<int>(size);

    int error = 0;
    const int n = platform::narrowToWide(text, length, nullptr, 0, &error);
    if (n <= 0) {
        if (error == platform::kErrorNoUnicodeTranslation)
            return std::wstring();
        if (error == platform::kErrorInvalidFlags) {
            throw ArgumentException("MultiByteToWideChar: ERROR_INVALID_FLAGS");
        }
        throw OutputLengthException(error);
    }
    // Two spare units, as the conversion proper is given them.
    if (n > INT_MAX - 2)
        throw InputOverflowException();
    ConvertBuffer<wchar_t> buffer;
    // The spare units count toward the inline limit: 126 characters ask for 128 units and stay
    // inline, 127 ask for 129 and use the heap.
    wchar_t* out = buffer.area(n + 2);
    const int written = platform::narrowToWide(text, length, out, n + 2, &error);
    // Compared with n, not with the capacity of n + 2, since the spare units stay unused.
    if (written != n) {
        if (error == platform::kErrorNoUnicodeTranslation)
            return std::wstring();
        if (error == platform::kErrorInvalidFlags) {
            throw ArgumentException("MultiByteToWideChar: ERROR_INVALID_FLAGS");
        }
        throw ConversionException(error);
    }
    return std::wstring(out, static_cast<size_t>(n));
}

}  // namespace ConvertDetail
}  // namespace ZUN
