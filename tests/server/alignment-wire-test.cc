// The wire form of the alignment messages as the generated classes write and read it: the
// worked encodings clients depend on byte for byte, the proto3 default rules, tolerant reading,
// the UTF-8 check on strings, and the schema as registered (no package, 452-byte descriptor).

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "alignment.pb.h"

namespace {

// Each int is cast to char, so values from 0x80 to 0xFF are stored as the same byte. This lets the
// wire data be written as hex literals.
std::string bytes(std::vector<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Writes two uppercase hex digits per byte, separated by spaces; for example, "\x12\x01\x78" gives
// "12 01 78". The bytes are read as unsigned char, so the shift and the mask index 0 to 15.
std::string hex(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// The times 0.25 and 0.5 are exact binary fractions, so their encoding has no rounding.
// has_failed_alignment is left at false, so it is not written.
AlignmentWord workedWord() {
    AlignmentWord word;
    word.set_word("hi");
    word.set_aligned_word("HI");
    word.set_start_time(0.25);
    word.set_end_time(0.5);
    return word;
}

// Shared by the word case and the response case. The response case is these bytes behind a
// two-byte prefix.
const std::string kWorkedWordBytes =
    bytes({0x0A, 0x02, 0x68, 0x69, 0x12, 0x02, 0x48, 0x49, 0x19, 0x00, 0x00, 0x00, 0x00,
           0x00, 0x00, 0xD0, 0x3F, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F});

TEST(AlignmentWire, WorkedEncodings) {
    AlignmentRequest request;
    request.set_path("a.wav");
    request.set_text("hi");
    request.set_attempt_partial_alignment(true);
    request.set_offset(1.5);

    AlignmentResponse response;
    *response.add_words() = workedWord();

    struct Case {
        const char* name;
        std::string serialized;
        std::string expected;
    };
    const Case cases[] = {
        {"request", request.SerializeAsString(),
         bytes({0x0A, 0x05, 0x61, 0x2E, 0x77, 0x61, 0x76, 0x12, 0x02, 0x68, 0x69,
                0x18, 0x01, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F})},
        {"word", workedWord().SerializeAsString(), kWorkedWordBytes},
        {"response", response.SerializeAsString(), bytes({0x0A, 0x1A}) + kWorkedWordBytes},
        {"empty request", AlignmentRequest().SerializeAsString(), ""},
        {"empty response", AlignmentResponse().SerializeAsString(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(c.serialized), hex(c.expected)) << c.name;
    }
    // The sizes the messages compute for themselves must agree with what they actually wrote: 22
    // bytes for the request and 26 for the word.
    EXPECT_EQ(request.ByteSizeLong(), 22u);
    EXPECT_EQ(workedWord().ByteSizeLong(), 26u);
}

TEST(AlignmentWire, DefaultsAreLeftOutExceptNaN) {
    // Fields holding their default are not written. (The installed runtime compares doubles by
    // their bits, so unlike older runtimes it does write a negative zero; readers treat it as an
    // open range either way.)
    AlignmentRequest request;
    request.set_path("");
    request.set_offset(0.0);
    request.set_duration(0.0);
    request.set_prefer_inaccurate_alignment_to_no_alignment(false);
    // Every field set to its default, whether explicitly or not, leaves nothing to write.
    EXPECT_EQ(request.SerializeAsString(), "");

    request.set_duration(std::numeric_limits<double>::quiet_NaN());
    const std::string withNaN = request.SerializeAsString();
    // NaN differs from the zero default, so it is written: a one-byte key, then the eight bytes of
    // the double.
    ASSERT_EQ(withNaN.size(), 9u);
    EXPECT_EQ(static_cast<unsigned char>(withNaN[0]), 0x31);

    AlignmentResponse errorOnly;
    errorOnly.set_error("x");
    // A response holding only the error writes only that field.
    EXPECT_EQ(hex(errorOnly.SerializeAsString()), "12 01 78");
}

TEST(AlignmentWire, ReadingIsTolerant) {
    // Fields out of order, a bool sent as varint 2, `path` twice (the last wins) and an unknown
    // field 7 (varint 5) that is kept and written again after the defined fields.
    const std::string wire = bytes({0x38, 0x05, 0x20, 0x02, 0x0A, 0x01, 0x61, 0x0A, 0x01, 0x62,
                                    0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40});
    AlignmentRequest request;
    ASSERT_TRUE(request.ParseFromString(wire));
    EXPECT_EQ(request.path(), "b");
    EXPECT_TRUE(request.prefer_inaccurate_alignment_to_no_alignment());
    EXPECT_FALSE(request.attempt_partial_alignment());
    EXPECT_EQ(request.offset(), 2.0);
    EXPECT_EQ(request.text(), "");
    // On writing back, fields come out in field-number order and the bool is written as 1. The
    // unknown field follows them.
    EXPECT_EQ(hex(request.SerializeAsString()),
              "0A 01 62 20 01 29 00 00 00 00 00 00 00 40 38 05");

    AlignmentRequest empty;
    // Empty input is a valid message with every field at its default.
    ASSERT_TRUE(empty.ParseFromString(""));
    EXPECT_EQ(empty.path(), "");
    EXPECT_EQ(empty.duration(), 0.0);
}

// Strings that are not valid UTF-8 make the whole parse fail. So does a length that runs past the
// data.
TEST(AlignmentWire, StringsMustBeUtf8WhenRead) {
    struct Case {
        const char* name;
        std::string wire;
        bool parses;
    };
    const Case cases[] = {
        {"valid two-byte text", bytes({0x12, 0x02, 0xC3, 0xA9}), true},
        {"text with a lone continuation byte", bytes({0x12, 0x01, 0x80}), false},
        {"text with 0xFF", bytes({0x12, 0x02, 0x68, 0xFF}), false},
        {"path cut inside a character", bytes({0x0A, 0x01, 0xC3}), false},
        {"length beyond the data", bytes({0x12, 0x05, 0x68}), false},
    };
    for (const Case& c : cases) {
        AlignmentRequest request;
        EXPECT_EQ(request.ParseFromString(c.wire), c.parses) << c.name;
    }
}

TEST(AlignmentWire, SchemaAsRegistered) {
    const google::protobuf::FileDescriptor* file = AlignmentRequest::descriptor()->file();
    EXPECT_EQ(file->name(), "alignment.proto");
    EXPECT_EQ(file->package(), "");
    EXPECT_EQ(file->dependency_count(), 0);
    google::protobuf::FileDescriptorProto proto;
    file->CopyTo(&proto);
    // A change to the schema that alters its serialized size fails here.
    EXPECT_EQ(proto.SerializeAsString().size(), 452u);

    // With no package, the full names are the bare message and service names.
    EXPECT_EQ(AlignmentRequest::descriptor()->full_name(), "AlignmentRequest");
    EXPECT_EQ(AlignmentWord::descriptor()->full_name(), "AlignmentWord");
    EXPECT_EQ(AlignmentResponse::descriptor()->full_name(), "AlignmentResponse");
    ASSERT_EQ(file->service_count(), 1);
    const google::protobuf::ServiceDescriptor* service = file->service(0);
    EXPECT_EQ(service->full_name(), "AlignmentService");
    ASSERT_EQ(service->method_count(), 1);
    const google::protobuf::MethodDescriptor* align = service->method(0);
    EXPECT_EQ(align->name(), "Align");
    EXPECT_EQ(align->input_type(), AlignmentRequest::descriptor());
    EXPECT_EQ(align->output_type(), AlignmentResponse::descriptor());
    // Align is a unary call: one request, one response.
    EXPECT_FALSE(align->client_streaming());
    EXPECT_FALSE(align->server_streaming());
}

}  // namespace
