// The registry as a driver reads it at entry, and captured debug output.
#include "fake_machine.h"

#include <wdm.h>

#include <cstring>

namespace {

// These tests call the Zw registry routines and the debug print routines as driver code would,
// with the sim functions preparing the state and reading back the result. A registry test fills
// keys through sim, opens them by path or relative to another handle, and queries a value into a
// raw buffer. Registry contents, captured debug text and the breakpoint count outlive a single
// test, so the registry fixture clears the first on teardown and the debug test resets the other
// two before it prints.
const std::string kService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qedrix";

// UNICODE_STRING only points at its characters, so this struct keeps the text and the descriptor
// together. Copying it would leave the copy's Buffer aimed at the original's text, and it must
// outlive each OBJECT_ATTRIBUTES that refers to it.
struct Unicode {
    explicit Unicode(const std::string& s) : text(sim::Widen(s)) {
        value.Buffer = text.data();
        // Length counts bytes, not characters, and leaves out the terminator: "breakonentry" has
        // 12 characters and gives 24.
        value.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        value.MaximumLength = value.Length;
    }
    std::u16string text;
    UNICODE_STRING value;
};

class Registry : public ::testing::Test {
protected:
    // MissingKeyIsNotFound expects no key left over from an earlier test, so the registry is
    // emptied after each one.
    void TearDown() override { sim::RegistryClear(); }
};

TEST_F(Registry, DriverReadsItsParametersCaseInsensitively) {
    // Setting the value also brings the keys on its path into being, which is why the service key
    // itself can be opened below.
    sim::RegistrySetDword(kService + "\\Parameters", "BreakOnEntry", 1);

    Unicode servicePath("\\REGISTRY\\machine\\System\\CurrentControlSet\\Services\\QEDRIX");
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &servicePath.value, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE service = nullptr;
    ASSERT_EQ(ZwOpenKey(&service, KEY_READ, &attrs), STATUS_SUCCESS);

    Unicode parameters("parameters");
    // With the service handle as root directory the name is relative, so it carries no leading
    // backslash.
    InitializeObjectAttributes(&attrs, &parameters.value, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service, nullptr);
    HANDLE key = nullptr;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attrs), STATUS_SUCCESS);

    Unicode name("breakonentry");
    // The buffer is read through a structure pointer, so it needs that structure's alignment.
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    ASSERT_EQ(ZwQueryValueKey(key, &name.value, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    EXPECT_EQ(info->Type, REG_DWORD);
    ASSERT_EQ(info->DataLength, 4u);
    ULONG value;
    std::memcpy(&value, info->Data, 4);
    EXPECT_EQ(value, 1u);
    // The reported length is the fixed part plus the data, not the size of the buffer: 12 + 4 =
    // 16.
    EXPECT_EQ(length, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) + 4);

    // Too small for the fixed part, too small for the data, no such value.
    EXPECT_EQ(ZwQueryValueKey(key, &name.value, KeyValuePartialInformation, buffer, 4, &length),
              STATUS_BUFFER_TOO_SMALL);
    // Data starts at offset 12, so 14 bytes hold the fixed part and two of the four data bytes,
    // which gives overflow. The 4 bytes of the call before do not even cover the fixed part.
    EXPECT_EQ(ZwQueryValueKey(key, &name.value, KeyValuePartialInformation, buffer, 14, &length),
              STATUS_BUFFER_OVERFLOW);
    Unicode missing("Missing");
    EXPECT_EQ(ZwQueryValueKey(key, &missing.value, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(service), STATUS_SUCCESS);
    // A second close of the same handle is answered with a status, so the handle value is no
    // longer valid after the first.
    EXPECT_EQ(ZwClose(service), STATUS_INVALID_HANDLE);
}

TEST_F(Registry, MissingKeyIsNotFound) {
    Unicode path(kService + "\\Parameters");
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &path.value, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attrs), STATUS_OBJECT_NAME_NOT_FOUND);
    sim::RegistrySetString(kService, "ImagePath", "qedrix.sys");
    // Value names are matched without regard to case too, also through the sim accessor.
    EXPECT_EQ(sim::RegistryGetString(kService, "imagepath"), "qedrix.sys");
    // The service key exists by now, but creating a parent does not create Parameters beneath it.
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &attrs), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(DebugOutput, PrintsAreCapturedByLineAndBreaksCounted) {
    sim::ClearDebugOutput();
    sim::ResetBreakpointCount();
    DbgPrint("m_bBreakOnEntry loaded from registry, resulting value: [%d]\n", 0);
    // KdPrint is a macro with one parameter, so the inner parentheses carry the whole argument
    // list.
    KdPrint(("DevicePropertyUINumber = %d\n", -1));
    DbgPrint("partial ");
    DbgPrint("line");
    // No newline has ended "partial line" yet, so the break message is appended to that same
    // captured line.
    DbgBreakPoint();
    auto lines = sim::DebugLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "m_bBreakOnEntry loaded from registry, resulting value: [0]");
    EXPECT_EQ(lines[1], "DevicePropertyUINumber = -1");
    EXPECT_EQ(lines[2], "partial line*** break into debugger (ignored)");
    EXPECT_EQ(sim::BreakpointCount(), 1u);
}

}  // namespace
