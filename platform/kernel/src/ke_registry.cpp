// The registry: an in-memory tree of keys with typed values. Key and value
// names compare case-insensitively. Kernel code opens keys with ZwOpenKey and
// reads values with ZwQueryValueKey; tests and the rig set values through
// the sim:: helpers.
#include "ke_internal.h"

#include <cstring>
#include <new>

namespace {

// Resolves backslash-separated paths to shared nodes and reads or writes the values stored on
// them. Both routes meet in Walk: the Zw calls start at the root or at a handle's node, the sim
// helpers at the root. One mutex guards the root pointer and the contents of the nodes, so these
// must be read or changed with it held. Key objects share ownership of their node, so a deleted
// node can outlive its place in the tree; the handle-based calls recognise it by its deleted flag,
// checked under the lock.
struct Value {
    std::u16string name;  // as first written
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

struct Node {
    std::u16string name;
    std::map<std::u16string, std::shared_ptr<Node>> children;  // by folded name
    std::map<std::u16string, Value> values;                    // by folded name
    // Set once the node has left the tree. Open handles still reach the node, so this flag is what
    // makes their later calls fail.
    bool deleted = false;
};

// Body of a key object: the node it names (which may be deleted meanwhile).
struct KeyBody {
    std::shared_ptr<Node> node;
};

// Not recursive: a function that holds it must not call FindKey, GetValue or SetValue, which lock
// it themselves.
std::mutex g_mutex;
// Never destroyed: static destructors elsewhere may still read the registry.
std::shared_ptr<Node>& TheRoot() {
    static auto* root = new std::shared_ptr<Node>(std::make_shared<Node>());
    return *root;
}

// The body was built with placement new, so its destructor has to be run by hand. That releases
// the node reference; the memory itself is not freed here.
void DeleteKeyObject(PVOID body) { static_cast<KeyBody*>(body)->~KeyBody(); }

// Only a to z are changed, by subtracting 0x20, so "Start" becomes "START". Other characters are
// compared exactly. Each map lookup and insert must go through this, or the same name could end up
// under two keys.
std::u16string Fold(const std::u16string& s) {
    std::u16string out = s;
    for (auto& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
    return out;
}

// Empty parts are dropped, so leading, trailing and doubled backslashes do not matter: "\A\\B\"
// gives "A" and "B". An empty path gives no parts, which Walk resolves to its starting node.
std::vector<std::u16string> SplitPath(const std::u16string& path) {
    std::vector<std::u16string> parts;
    std::u16string cur;
    for (char16_t c : path) {
        if (c == u'\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// Caller holds g_mutex.
std::shared_ptr<Node> Walk(std::shared_ptr<Node> from, const std::vector<std::u16string>& parts, bool create,
                           bool* created) {
    if (created != nullptr) *created = false;
    for (const auto& part : parts) {
        auto key = Fold(part);
        auto it = from->children.find(key);
        if (it == from->children.end()) {
            if (!create) return nullptr;
            // The spelling of the first creator is kept in the node, while the map key is the
            // folded form.
            auto node = std::make_shared<Node>();
            node->name = part;
            it = from->children.emplace(key, node).first;
            // A new node has no children, so once one part is missing all later parts are created
            // too. The flag therefore also tells whether the last key in the path is new.
            if (created != nullptr) *created = true;
        }
        from = it->second;
    }
    return from;
}

std::u16string FromUnicode(PCUNICODE_STRING s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    // Length counts bytes, not characters: 8 bytes give 4 characters. No terminator is needed in
    // the buffer.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// The node a key handle names (kernel or current process table).
std::shared_ptr<Node> NodeOfHandle(HANDLE h, NTSTATUS* status) {
    PVOID obj = nullptr;
    *status = ObReferenceObjectByHandle(h, 0, *CmKeyObjectType, KernelMode, &obj, nullptr);
    if (!NT_SUCCESS(*status)) return nullptr;
    std::shared_ptr<Node> node = static_cast<KeyBody*>(obj)->node;
    // The shared_ptr copy keeps the node alive from here on, even if the handle is closed and the
    // key object goes away. It does not keep the key in the tree, so callers must still check
    // deleted under g_mutex.
    ObDereferenceObject(obj);
    return node;
}

NTSTATUS OpenOrCreate(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES attrs, bool create,
                      PULONG disposition) {
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, create ? "ZwCreateKey" : "ZwOpenKey");
    if (keyHandle == nullptr || attrs == nullptr) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<Node> base;
    if (attrs->RootDirectory != nullptr) {
        NTSTATUS status;
        base = NodeOfHandle(attrs->RootDirectory, &status);
        if (base == nullptr) return status;
    }
    auto parts = SplitPath(FromUnicode(attrs->ObjectName));
    std::shared_ptr<Node> node;
    bool created = false;
    {
        std::lock_guard lock(g_mutex);
        // Without a root directory the path starts at the registry root. This is read under the
        // lock because RegistryClear can replace the root.
        if (base == nullptr) base = TheRoot();
        // Walking on from a deleted base would find or create keys in a subtree that no path
        // reaches any more.
        if (base->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
        node = Walk(base, parts, create, &created);
    }
    if (node == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    PVOID body = nullptr;
    NTSTATUS status = ObCreateObject(&ke::g_keyType, sizeof(KeyBody), &body);
    if (!NT_SUCCESS(status)) return status;
    // Each open gets its own key object, but all objects for one key share the same node, so a
    // value set through one handle is seen through the others.
    new (body) KeyBody{node};
    status = ObOpenObjectByPointer(body, attrs->Attributes & OBJ_KERNEL_HANDLE, desiredAccess, keyHandle);
    // Drops the creation reference. On success the handle keeps the object alive; if opening
    // failed, this lets the object go and DeleteKeyObject releases the node.
    ObDereferenceObject(body);
    return status;
}

std::shared_ptr<Node> FindKey(const std::string& path) {
    std::lock_guard lock(g_mutex);
    return Walk(TheRoot(), SplitPath(sim::Widen(path)), false, nullptr);
}

void SetValue(const std::string& path, const std::string& name, ULONG type, const void* data, size_t size) {
    std::lock_guard lock(g_mutex);
    // Missing keys along the path are created, so a test can set a value without creating its key
    // first.
    auto node = Walk(TheRoot(), SplitPath(sim::Widen(path)), true, nullptr);
    auto wname = sim::Widen(name);
    Value& v = node->values[Fold(wname)];
    // Only the first write sets the name. Writing "Start" and then "START" updates one entry,
    // still named "Start".
    if (v.name.empty()) v.name = wname;
    v.type = type;
    auto p = static_cast<const UCHAR*>(data);
    v.data.assign(p, p + size);
}

std::optional<Value> GetValue(const std::string& path, const std::string& name) {
    auto node = FindKey(path);
    if (node == nullptr) return std::nullopt;
    // FindKey has released the lock by now, so taking it again cannot deadlock. The value is
    // returned as a copy and stays valid after unlocking.
    std::lock_guard lock(g_mutex);
    auto it = node->values.find(Fold(sim::Widen(name)));
    if (it == node->values.end()) return std::nullopt;
    return it->second;
}

// Caller holds g_mutex. The whole subtree is marked because a handle to a descendant checks only
// the flag of its own node, not those of its parents.
void MarkDeleted(Node& n) {
    n.deleted = true;
    for (auto& [k, child] : n.children) MarkDeleted(*child);
}

// CmKeyObjectType is a pointer to a pointer, so it needs a variable like this one to point at.
POBJECT_TYPE g_keyTypePtr = &ke::g_keyType;

}  // namespace

namespace ke {

OBJECT_TYPE g_keyType{{"Key",
                       {KEY_READ, KEY_WRITE, KEY_READ, KEY_ALL_ACCESS},
                       0,
                       FALSE,
                       nullptr,
                       DeleteKeyObject}};

}  // namespace ke

POBJECT_TYPE* CmKeyObjectType = &g_keyTypePtr;

NTSTATUS ZwOpenKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes) {
    return OpenOrCreate(keyHandle, desiredAccess, objectAttributes, false, nullptr);
}

NTSTATUS ZwCreateKey(PHANDLE keyHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                     ULONG titleIndex, PUNICODE_STRING keyClass, ULONG createOptions, PULONG disposition) {
    (void)titleIndex;
    (void)keyClass;
    (void)createOptions;
    return OpenOrCreate(keyHandle, desiredAccess, objectAttributes, true, disposition);
}

NTSTATUS ZwQueryValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID keyValueInformation, ULONG length, PULONG resultLength) {
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    if (infoClass != KeyValuePartialInformation) return STATUS_NOT_SUPPORTED;
    NTSTATUS status;
    auto node = NodeOfHandle(keyHandle, &status);
    if (node == nullptr) return status;
    // The value is copied under the lock, so the caller's buffer is filled after the lock is
    // released and a concurrent set cannot change the data midway.
    Value v;
    {
        std::lock_guard lock(g_mutex);
        if (node->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
        auto it = node->values.find(Fold(FromUnicode(valueName)));
        if (it == node->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        v = it->second;
    }
    constexpr ULONG kFixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    auto needed = static_cast<ULONG>(kFixed + v.data.size());
    // Reported before the length checks, so a caller can pass a short buffer, read the size and
    // call again.
    if (resultLength != nullptr) *resultLength = needed;
    if (length < kFixed) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(keyValueInformation);
    info->TitleIndex = 0;
    info->Type = v.type;
    info->DataLength = static_cast<ULONG>(v.data.size());
    // Copies as much data as fits, while DataLength keeps the full size. With a 4-byte value and 2
    // bytes of room after the header, 2 bytes are copied and the result is STATUS_BUFFER_OVERFLOW.
    // A buffer shorter than the header gets nothing.
    size_t fits = std::min<size_t>(v.data.size(), length - kFixed);
    if (fits != 0) std::memcpy(reinterpret_cast<UCHAR*>(info) + kFixed, v.data.data(), fits);
    return fits == v.data.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS ZwSetValueKey(HANDLE keyHandle, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize) {
    (void)titleIndex;
    ke::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    NTSTATUS status;
    auto node = NodeOfHandle(keyHandle, &status);
    if (node == nullptr) return status;
    std::lock_guard lock(g_mutex);
    if (node->deleted) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto name = FromUnicode(valueName);
    Value& v = node->values[Fold(name)];
    if (v.name.empty()) v.name = name;
    v.type = type;
    auto p = static_cast<const UCHAR*>(data);
    // Replaces the old data completely, so a shorter value leaves no tail of the previous one.
    v.data.assign(p, p + dataSize);
    return STATUS_SUCCESS;
}

namespace sim {

void RegistrySetDword(const std::string& keyPath, const std::string& valueName, uint32_t value) {
    SetValue(keyPath, valueName, REG_DWORD, &value, sizeof value);
}

void RegistrySetString(const std::string& keyPath, const std::string& valueName, const std::string& value) {
    std::u16string w = Widen(value);
    w.push_back(u'\0');  // stored with its terminator, as string values are
    SetValue(keyPath, valueName, REG_SZ, w.data(), w.size() * sizeof(char16_t));
}

std::optional<uint32_t> RegistryGetDword(const std::string& keyPath, const std::string& valueName) {
    auto v = GetValue(keyPath, valueName);
    // A value of another type or size counts as absent; nothing is converted.
    if (!v || v->type != REG_DWORD || v->data.size() != sizeof(uint32_t)) return std::nullopt;
    uint32_t out;
    std::memcpy(&out, v->data.data(), sizeof out);
    return out;
}

std::optional<std::string> RegistryGetString(const std::string& keyPath, const std::string& valueName) {
    auto v = GetValue(keyPath, valueName);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    // Rounds down to whole characters, so an odd last byte is ignored: 5 bytes give 2 characters.
    std::u16string w(v->data.size() / sizeof(char16_t), u'\0');
    if (!w.empty()) std::memcpy(w.data(), v->data.data(), w.size() * sizeof(char16_t));
    while (!w.empty() && w.back() == u'\0') w.pop_back();
    return Narrow(w);
}

bool RegistryKeyExists(const std::string& keyPath) { return FindKey(keyPath) != nullptr; }

void RegistryDeleteKey(const std::string& keyPath) {
    auto parts = SplitPath(Widen(keyPath));
    // An empty path would name the root, which has no parent to be erased from.
    if (parts.empty()) return;
    std::lock_guard lock(g_mutex);
    auto leaf = Fold(parts.back());
    parts.pop_back();
    auto parent = Walk(TheRoot(), parts, false, nullptr);
    if (parent == nullptr) return;
    auto it = parent->children.find(leaf);
    if (it == parent->children.end()) return;
    // Must come before the erase, which invalidates the iterator and may free the node. A key
    // created later at the same path is a new node, so old handles stay dead.
    MarkDeleted(*it->second);
    parent->children.erase(it);
}

void RegistryClear() {
    std::lock_guard lock(g_mutex);
    // The old tree is marked before the root is replaced; in the other order the new root would be
    // marked and old handles would keep working.
    MarkDeleted(*TheRoot());
    TheRoot() = std::make_shared<Node>();
}

}  // namespace sim
