// The library error code and its text. The state is process-wide and never
// reset, so the whole story is one test in the order an application sees it.
#include <gtest/gtest.h>

#include <errors.h>
#include <qedalib.h>

#include <string>

namespace {

TEST(ErrorReporting, CodeAndTextFollowTheLastRecordedError) {
    // As loaded.
    EXPECT_EQ(QEDA_LastError(), 0);
    const char* buffer = QEDA_ErrorString();
    EXPECT_STREQ(buffer, "There's no error.");

    // A code without a text keeps the text produced last.
    qedalib::RecordError(QEDA_ERR_INVALID_POSITION);
    EXPECT_EQ(QEDA_LastError(), -150);
    EXPECT_STREQ(QEDA_ErrorString(), "There's no error.");

    struct Listed {
        int32_t code;
        const char* text;
    };
    const Listed listed[] = {
        {-200, "QEDA_Error : The function is not supported by this device !"},
        {-290, "QEDA_Error : Memory allocation is failed !"},
        {-300, "QEDA_Error : Can't open or create a file !"},
        {-310, "QEDA_Error : Can't register a interrupt service routine !"},
        {-320, "QEDA_Error : Memory allocation is failed !"},
        {-400, "QEDA_Error : Some data is zero. So it can cause divide by zero error !"},
        {-500, "QEDA_Error : A data size too small or too big !"},
    };
    for (const Listed& l : listed) {
        qedalib::RecordError(l.code);
        EXPECT_EQ(QEDA_LastError(), l.code);
        EXPECT_STREQ(QEDA_ErrorString(), l.text) << l.code;
        // Always the one process-wide buffer.
        EXPECT_EQ(QEDA_ErrorString(), buffer);
    }

    // Driver codes without a text, after a listed one: the text stays.
    qedalib::RecordError(QEDA_ERR_ZERO_RATE);
    EXPECT_STREQ(QEDA_ErrorString(), listed[5].text);
    for (int32_t unlisted : {-150, -1, -9999}) {
        qedalib::RecordError(unlisted);
        EXPECT_EQ(QEDA_LastError(), unlisted);
        EXPECT_STREQ(QEDA_ErrorString(), listed[5].text);
    }
    // The shorter text after the longest one leaves no tail behind.
    qedalib::RecordError(QEDA_ERR_NONE);
    EXPECT_EQ(std::string(QEDA_ErrorString()), "There's no error.");
}

}  // namespace
