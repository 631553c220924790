// KRegistryKey below a service path, and 32-bit values.
#include <kdriver.h>
#include <kernel/sim.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr char kService[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\regtest";

class RegistryKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier run may have left, since the tests for absent keys and values
        // depend on a clean start.
        sim::RegistryDeleteKey(kService);
        m_Path = sim::Widen(kService);
        // The UNICODE_STRING only points into m_Path, so m_Path must stay alive and unchanged
        // while a test uses it. Length counts bytes, not characters, and leaves out the
        // terminator.
        m_ServicePath.Buffer = m_Path.data();
        m_ServicePath.Length = static_cast<USHORT>(m_Path.size() * sizeof(WCHAR));
        m_ServicePath.MaximumLength = m_ServicePath.Length;
    }
    void TearDown() override { sim::RegistryDeleteKey(kService); }

    std::u16string m_Path;
    UNICODE_STRING m_ServicePath{};
};

TEST_F(RegistryKeyTest, ReadsADwordBelowThePathWhateverTheCase) {
    sim::RegistrySetDword(std::string(kService) + "\\Parameters", "BreakOnEntry", 0x12345678);
    // Both the subkey and the value name differ in case from what was stored.
    KRegistryKey key(&m_ServicePath, u"PARAMETERS");
    ASSERT_EQ(key.LastError(), STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(key.QueryValue(u"breakonentry", value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
}

TEST_F(RegistryKeyTest, AbsentOrUnfitValuesReadAsZeroWithAFailure) {
    const std::string parameters = std::string(kService) + "\\Parameters";
    sim::RegistrySetDword(parameters, "Present", 1);
    sim::RegistrySetString(parameters, "Text", "not a number");
    KRegistryKey key(&m_ServicePath, u"Parameters");
    ASSERT_TRUE(key.IsOpen());

    struct Case {
        PCWSTR name;
        NTSTATUS status;
    };
    for (const Case& c : {Case{u"Missing", STATUS_OBJECT_NAME_NOT_FOUND}, Case{u"Text", STATUS_OBJECT_TYPE_MISMATCH}}) {
        // Starts non-zero, so that the zero checked below must have been written by the failing
        // QueryValue.
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(key.QueryValue(c.name, value), c.status);
        EXPECT_EQ(value, 0u);
    }
}

TEST_F(RegistryKeyTest, MissingKeyFailsEveryQuery) {
    KRegistryKey key(&m_ServicePath, u"Parameters");
    // A constructor returns no status, so a failed open shows only through LastError() and
    // IsOpen().
    EXPECT_EQ(key.LastError(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(key.IsOpen());
    ULONG value = 0xDEADBEEF;
    EXPECT_FALSE(NT_SUCCESS(key.QueryValue(u"BreakOnEntry", value)));
    EXPECT_EQ(value, 0u);
}

TEST_F(RegistryKeyTest, CloseReleasesTheHandle) {
    sim::RegistrySetDword(std::string(kService) + "\\Parameters", "V", 5);
    // Counted before the key opens; the test compares with this number and not with a fixed total.
    const size_t before = sim::HandleCount(sim::SystemProcess());
    KRegistryKey key(&m_ServicePath, u"Parameters");
    ASSERT_TRUE(key.IsOpen());
    EXPECT_EQ(sim::HandleCount(sim::SystemProcess()), before + 1);
    key.Close();
    EXPECT_FALSE(key.IsOpen());
    ULONG value = 1;
    EXPECT_FALSE(NT_SUCCESS(key.QueryValue(u"V", value)));
    EXPECT_EQ(value, 0u);
    // The key object is still in scope here, so it was Close() that gave the handle back and not
    // the destructor.
    EXPECT_EQ(sim::HandleCount(sim::SystemProcess()), before);
}

}  // namespace
