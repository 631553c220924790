// Device-list order and instance numbers, and the model table's shape.
#include <gtest/gtest.h>

#include <devices.h>
#include <qedalib.h>

#include <cstring>
#include <vector>

namespace {

struct Listed {
    uint16_t id;
    int32_t instance;
    uint8_t tag;  // travels with its record through the sort
};

// Fills a list in enumeration order, marking each record so the test can
// see that whole records move, then sorts it.
std::vector<Listed> SortEnumeration(const std::vector<uint16_t>& enumerated) {
    QEDA_DevList list;
    std::memset(&list, 0x5A, sizeof list);
    list.Count = static_cast<uint16_t>(enumerated.size());
    for (size_t k = 0; k < enumerated.size(); ++k) {
        list.Devices[k].DeviceId = enumerated[k];
        list.Devices[k].Counters = static_cast<uint8_t>(k);
    }
    qedalib::SortAndNumber(list);
    std::vector<Listed> out;
    for (size_t k = 0; k < list.Count; ++k)
        out.push_back({list.Devices[k].DeviceId, list.Devices[k].Instance, list.Devices[k].Counters});
    return out;
}

bool operator==(const Listed& a, const Listed& b) {
    return a.id == b.id && a.instance == b.instance && a.tag == b.tag;
}

void PrintTo(const Listed& l, std::ostream* os) {
    *os << std::hex << "{0x" << l.id << std::dec << ", " << l.instance << ", #" << int{l.tag} << "}";
}

TEST(DeviceList, SortsStablyAndNumbersInstances) {
    EXPECT_EQ(SortEnumeration({0xC401, 0xB101, 0xB402, 0xB101}),
              (std::vector<Listed>{{0xB101, 0, 1}, {0xB101, 1, 3}, {0xB402, 0, 2}, {0xC401, 0, 0}}));
    // Equal IDs anywhere keep their enumeration order.
    EXPECT_EQ(SortEnumeration({0xB434, 0xB434, 0xB101, 0xB434}),
              (std::vector<Listed>{{0xB101, 0, 2}, {0xB434, 0, 0}, {0xB434, 1, 1}, {0xB434, 2, 3}}));
    // Reverse order, and an ID unknown to the table sorts like any other.
    EXPECT_EQ(SortEnumeration({0xFFFF, 0xC501, 0xB101}),
              (std::vector<Listed>{{0xB101, 0, 2}, {0xC501, 0, 1}, {0xFFFF, 0, 0}}));
    EXPECT_EQ(SortEnumeration({0xB203}), (std::vector<Listed>{{0xB203, 0, 0}}));
    EXPECT_TRUE(SortEnumeration({}).empty());
}

TEST(DeviceList, SortMovesWholeRecords) {
    QEDA_DevList list{};
    list.Count = 2;
    list.Devices[0] = {0xC101, {}, 7, "first", 1, 2, 3, 4, 5, 6, {0xAB, 0xCD}};
    list.Devices[1] = {0xB101, {}, 9, "second", 9, 8, 7, 6, 5, 4, {0x12, 0x34}};
    qedalib::SortAndNumber(list);
    EXPECT_STREQ(list.Devices[0].ModelName, "second");
    EXPECT_EQ(list.Devices[0].Reserved1[1], 0x34);
    EXPECT_EQ(list.Devices[0].Counters, 4);
    EXPECT_STREQ(list.Devices[1].ModelName, "first");
    EXPECT_EQ(list.Devices[1].FunctionMask, 1);
}

TEST(ModelTable, KnowsBothFamiliesAndOnlyThem) {
    // Every table row is reachable and unique; IDs outside it are unknown.
    for (uint16_t id : {0xB101, 0xB209, 0xB434, 0xB502, 0xC101, 0xC401, 0xC501}) {
        const qedalib::ModelInfo* m = qedalib::FindModel(id);
        ASSERT_NE(m, nullptr) << std::hex << id;
        EXPECT_EQ(m->deviceId, id);
    }
    for (uint16_t id : {0x0000, 0xB100, 0xB105, 0xB435, 0xC402, 0xFFFF}) EXPECT_EQ(qedalib::FindModel(id), nullptr);
}

}  // namespace
