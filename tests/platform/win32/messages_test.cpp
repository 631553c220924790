// Message-only windows with their queues, and message boxes.
#include <win32/sim.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Posts messages to windows without a screen and reads them back, both through the simulator's own
// helpers and through PeekMessageA and GetMessageA, then checks where message boxes go. The
// simulator is reset before and after each test, so windows, queues and collected boxes do not
// carry over.
class Win32Messages : public ::testing::Test {
protected:
    void SetUp() override { win32sim::Reset(); }
    void TearDown() override { win32sim::Reset(); }
};

TEST_F(Win32Messages, PostedMessagesArriveInOrderWithTheirParameters) {
    HWND window = win32sim::CreateMessageWindow();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageA(window, WM_USER + 1, 0, 77));
    // The -1 checks that lParam comes back signed.
    ASSERT_TRUE(PostMessageA(window, WM_USER + 2, 5, -1));
    EXPECT_EQ(win32sim::PendingMessages(window), 2u);

    MSG msg{};
    ASSERT_TRUE(win32sim::PeekWindowMessage(window, msg));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_EQ(msg.lParam, 77);
    ASSERT_TRUE(win32sim::PeekWindowMessage(window, msg));
    EXPECT_EQ(msg.message, WM_USER + 2);
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_EQ(msg.lParam, -1);
    EXPECT_FALSE(win32sim::PeekWindowMessage(window, msg));
}

TEST_F(Win32Messages, PostToUnknownOrDestroyedWindowFails) {
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x1234), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

    HWND window = win32sim::CreateMessageWindow();
    // The handle was valid a moment ago, so this covers a stale handle as well as an invented one.
    ASSERT_TRUE(DestroyWindow(window));
    SetLastError(0);
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(Win32Messages, WindowsHaveSeparateQueues) {
    HWND a = win32sim::CreateMessageWindow();
    HWND b = win32sim::CreateMessageWindow();
    ASSERT_NE(a, b);
    ASSERT_TRUE(PostMessageA(b, WM_USER, 0, 2));
    MSG msg{};
    EXPECT_FALSE(win32sim::PeekWindowMessage(a, msg));
    ASSERT_TRUE(win32sim::PeekWindowMessage(b, msg));
    EXPECT_EQ(msg.lParam, 2);
}

TEST_F(Win32Messages, WaitingReaderWakesForAMessagePostedByAnotherThread) {
    HWND window = win32sim::CreateMessageWindow();
    std::thread poster([&] {
        // Gives the reader time to start waiting, so that the post has to wake it.
        Sleep(20);
        PostMessageA(window, WM_USER + 9, 0, 42);
    });
    MSG msg{};
    const bool got = win32sim::WaitWindowMessage(window, msg, 5000);
    // Joined before the assertion, because leaving the test with a joinable thread would end the
    // process.
    poster.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(msg.message, WM_USER + 9);
    EXPECT_EQ(msg.lParam, 42);
    // The queue is empty again, so the wait must run out and return false.
    EXPECT_FALSE(win32sim::WaitWindowMessage(window, msg, 10));
}

TEST_F(Win32Messages, PeekFiltersByNumberAndCanLeaveTheMessage) {
    HWND window = win32sim::CreateMessageWindow();
    PostMessageA(window, WM_USER + 1, 0, 1);
    PostMessageA(window, WM_APP, 0, 2);
    MSG msg{};
    // The filter reaches past the older WM_USER + 1 message. PM_NOREMOVE leaves the match queued,
    // so the next call finds it again and the one after that finds nothing.
    ASSERT_TRUE(PeekMessageA(&msg, window, WM_APP, WM_APP, PM_NOREMOVE));
    EXPECT_EQ(msg.lParam, 2);
    ASSERT_TRUE(PeekMessageA(&msg, window, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_FALSE(PeekMessageA(&msg, window, WM_APP, WM_APP, PM_REMOVE));
    // A range of 0 to 0 means no filter, so the message skipped so far is returned now.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));  // any window
    EXPECT_EQ(msg.lParam, 1);
}

TEST_F(Win32Messages, GetMessageReturnsZeroForQuitAndMinusOneForUnknownWindow) {
    HWND window = win32sim::CreateMessageWindow();
    PostMessageA(window, WM_USER, 0, 0);
    PostMessageA(window, WM_QUIT, 0, 0);
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), TRUE);
    EXPECT_EQ(GetMessageA(&msg, window, 0, 0), FALSE);
    // The result has three values: -1 is non-zero, so a loop that only tests for zero would not
    // stop on this error.
    EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(0x4321), 0, 0), -1);
}

TEST_F(Win32Messages, MessageBoxWritesCaptionAndTextToStandardError) {
    ::testing::internal::CaptureStderr();
    const int answer = MessageBoxA(nullptr, "Can't open binary file!", "File I/O Error", MB_OK);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDOK);
    // The format is caption, colon, space, text and a newline.
    EXPECT_EQ(err, "File I/O Error: Can't open binary file!\n");
}

TEST_F(Win32Messages, CapturedMessageBoxesAreCollectedNotPrinted) {
    win32sim::CaptureMessageBoxes(true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "first", "One", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxA(nullptr, "second", "Two", MB_ICONERROR), IDOK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto boxes = win32sim::TakeMessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, "One");
    EXPECT_EQ(boxes[0].text, "first");
    EXPECT_EQ(boxes[1].type, MB_ICONERROR);
    // Taking the boxes also empties the collection.
    EXPECT_TRUE(win32sim::TakeMessageBoxes().empty());
}

}  // namespace
