// The user-mode registry store and its read calls.
#include <win32/sim.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Op = win32sim::RegistryAccess::Op;

// The simulated registry is shared by the whole process, so it is reset both before and after a
// test. The empty value name stands for a key's default value.
class Win32Registry : public ::testing::Test {
protected:
    void SetUp() override {
        win32sim::Reset();
        win32sim::RegistrySetString(HKEY_CLASSES_ROOT, ".htm", "", "htmlfile");
        win32sim::RegistrySetString(HKEY_CLASSES_ROOT, "htmlfile\\shell\\open\\command", "",
                                    "\"C:\\Viewer\\view.exe\" -nohome \"%1\"");
        win32sim::RegistrySetDword(HKEY_LOCAL_MACHINE, "Software\\Qeda", "Level", 7);
        // Empties the access log, so a test that reads it finds its own first call at index 0.
        win32sim::TakeRegistryAccesses();
    }
    void TearDown() override { win32sim::Reset(); }
};

TEST_F(Win32Registry, ReadsADefaultValueTheWayTheHelpLauncherDoes) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".htm", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    char buffer[MAX_PATH] = {};
    // Goes in as the capacity of the buffer and comes back as the number of bytes stored.
    DWORD size = sizeof buffer;
    DWORD type = REG_NONE;
    ASSERT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "htmlfile");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 9u);  // with the NUL
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // Key names are case-insensitive; the empty value name is the default too.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "HTMLFILE\\Shell\\Open\\Command", 0, KEY_READ, &key), ERROR_SUCCESS);
    // Must be set again: the first query left 9 here, too little for the command line read next.
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "", nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "\"C:\\Viewer\\view.exe\" -nohome \"%1\"");
    RegCloseKey(key);

    const auto log = win32sim::TakeRegistryAccesses();
    // Two rounds of open, query and close, so index 3 is the second open.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].op, Op::Open);
    EXPECT_EQ(log[0].key, "HKEY_CLASSES_ROOT\\.htm");
    EXPECT_EQ(log[1].op, Op::Query);
    // A null value name is logged as the empty one.
    EXPECT_EQ(log[1].value, "");
    EXPECT_EQ(log[2].op, Op::Close);
    // The log keeps the spelling the caller used, not the one the key was stored under.
    EXPECT_EQ(log[3].key, "HKEY_CLASSES_ROOT\\HTMLFILE\\Shell\\Open\\Command");
}

TEST_F(Win32Registry, MissingKeysAndValuesAreNotFound) {
    // A recognizable value, to show that a failed open leaves the output handle untouched.
    HKEY key = reinterpret_cast<HKEY>(0x99);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".html", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, reinterpret_cast<HKEY>(0x99));
    // The key exists under HKEY_CLASSES_ROOT but was never created under this root.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, ".htm", 0, KEY_QUERY_VALUE, &key), ERROR_FILE_NOT_FOUND);

    // Exists only because SetUp created a key beneath it.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "htmlfile\\shell", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    char buffer[16];
    DWORD size = sizeof buffer;
    // An intermediate key has no default value of its own.
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size),
              ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    // Failed calls are logged too: the first entry is the open of .html, with its error as the
    // result.
    EXPECT_EQ(win32sim::TakeRegistryAccesses()[0].result, static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32Registry, SizeQueryAndShortBuffer) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".htm", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    DWORD size = 0;
    // With no data buffer the call succeeds and just reports the size needed: 8 characters of text
    // plus the NUL.
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 9u);
    char small[4] = {'x', 'x', 'x', 'x'};
    // Now the capacity of the short buffer. The value needs 9 bytes and 4 are offered, so the call
    // fails, and size comes back as 9 for a retry with a larger buffer.
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(small[0], 'x');  // nothing copied
    RegCloseKey(key);
}

TEST_F(Win32Registry, DwordValuesAndNestedOpens) {
    HKEY software = nullptr;
    HKEY qeda = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &software), ERROR_SUCCESS);
    // Opened relative to the handle of its parent, with a path that starts below Software.
    ASSERT_EQ(RegOpenKeyExA(software, "Qeda", 0, KEY_READ, &qeda), ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    // Value names ignore case as well: the value was stored as Level.
    ASSERT_EQ(RegQueryValueExA(qeda, "LEVEL", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 7u);
    RegCloseKey(qeda);
    RegCloseKey(software);
}

TEST_F(Win32Registry, RegQueryValueReadsTheSubkeysDefault) {
    char buffer[MAX_PATH];
    LONG size = sizeof buffer;
    // The name passed here is a subkey, not a value; the call needs no open handle and counts its
    // size in a LONG.
    ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, ".htm", buffer, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "htmlfile");
    EXPECT_EQ(size, 9);
    // The call above left 9 here, so the capacity is restored.
    size = sizeof buffer;
    // Unset default values read as empty text.
    ASSERT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "htmlfile", buffer, &size), ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "");
    // A missing key is still an error; only a missing default value on an existing key reads as
    // empty.
    EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "nothing", buffer, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Registry, BadHandlesWriteAccessAndDeletedKeys) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(reinterpret_cast<HKEY>(0x7777), "x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    // RegOpenKeyExA refuses handles that ask for write access; the tests that write get theirs
    // from RegCreateKeyExA.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".htm", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".htm", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);

    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "htmlfile\\shell\\open\\command", 0, KEY_READ, &key), ERROR_SUCCESS);
    // Removes shell with all that lies below it while a handle is still open on the command key,
    // two levels down.
    win32sim::RegistryDeleteKey(HKEY_CLASSES_ROOT, "htmlfile\\shell");
    char buffer[MAX_PATH];
    DWORD size = sizeof buffer;
    // The old handle is still recognized, so the answer is that its key was deleted, not that the
    // handle is bad.
    EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size),
              ERROR_KEY_DELETED);
    // A handle to a deleted key still has to be closed, and that works once; the second close
    // finds no such handle.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    // A new open by path sees no trace of the key, which is a different error from the one the old
    // handle gave.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "htmlfile\\shell\\open\\command", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    // The parent of the deleted subtree is unaffected.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "htmlfile", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace

namespace {

// What an application writes: a created key takes values and reads back
// through the read calls; an opened one is read-only; a deleted key is gone
// for new opens and deleted for handles still open on it.
TEST_F(Win32Registry, ApplicationsCreateSetAndDeleteKeys) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creates the missing parents viewer, shell and open along the way; later steps rely on them.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "viewer\\shell\\open\\command", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, &disposition),
              ERROR_SUCCESS);
    // 1 is REG_CREATED_NEW_KEY; 2, expected further down, is REG_OPENED_EXISTING_KEY.
    EXPECT_EQ(disposition, 1u) << "created";
    // An array and not a pointer, so that sizeof below gives the length of the text including its
    // NUL.
    const char command[] = "viewer \"%1\"";
    EXPECT_EQ(RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof command),
              ERROR_SUCCESS);
    char text[64] = {};
    LONG size = sizeof text;
    // Read back by path while the writing handle is still open: a value is visible as soon as it
    // is set.
    EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, "viewer\\shell\\open\\command", text, &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, command);

    HKEY again = nullptr;
    // Already there as a parent of the first key, so this create opens it, and with write access.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "viewer", 0, nullptr, 0, KEY_WRITE, nullptr, &again, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, 2u) << "opened";
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "viewer", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    // The right to write belongs to the handle: the same key could be written through again. The 2
    // bytes are the digit and its NUL.
    EXPECT_EQ(RegSetValueExA(readOnly, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExA(nullptr, "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2), ERROR_INVALID_HANDLE);

    // Deleting shell takes open and command with it, which is why the write through key fails
    // below.
    EXPECT_EQ(RegDeleteKeyA(again, "shell"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(again, "shell"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(command), sizeof command),
              ERROR_KEY_DELETED);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "viewer\\shell", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // Deleted while again and readOnly are still open on it; open handles do not hold a key back.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, "viewer"), ERROR_SUCCESS);
    // Handles whose keys are gone are closed like the others; gone was never opened and is left
    // out.
    for (HKEY k : {key, again, readOnly}) RegCloseKey(k);
}

}  // namespace
