#include "windows/fake_firewall.hpp"

#include <oleauto.h>

#include <atomic>

namespace veilcast::test {

using Microsoft::WRL::ComPtr;

namespace {

// IUnknown and the IDispatch methods nobody calls, for one interface.
template <class Interface>
class Unknown : public Interface {
public:
    // All accepted ids get the same pointer, because the interface derives from IDispatch and
    // IUnknown in a single chain. An unknown id leaves null in the output, so a caller can't pick
    // up a stale pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (id == __uuidof(IUnknown) || id == __uuidof(IDispatch) || id == __uuidof(Interface)) {
            *out = static_cast<Interface*>(this);
            // The returned pointer is a new reference that the caller must release.
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result of the atomic decrement is kept in a local: reading refs_ again could see
        // another thread's change, and after the delete it would touch freed memory.
        const ULONG left = --refs_;
        // Objects free themselves here, so they must be created with new and never live on the
        // stack.
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    // Must be virtual: Release deletes through this base, and the derived class's strings and
    // ComPtrs have to be destroyed too.
    virtual ~Unknown() = default;

private:
    // Starts at 1 for the creator's own reference. New objects are therefore taken over with
    // Attach; assigning the raw pointer to a ComPtr would make the count 2 and leak the object.
    std::atomic<ULONG> refs_{1};
};

// Hands out a fresh BSTR that the caller must free with SysFreeString. An empty string gives a
// BSTR of length zero, not null.
HRESULT get_text(const std::wstring& value, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = SysAllocString(value.c_str());
    return S_OK;
}

// A null BSTR is a valid empty string, so it clears the field. Otherwise the length comes from the
// BSTR's prefix and the text is copied, leaving the caller's string its own.
HRESULT put_text(std::wstring& field, BSTR value) {
    field = value != nullptr ? std::wstring(value, SysStringLen(value)) : std::wstring();
    return S_OK;
}

// T is deduced from both arguments, so the stored field must have exactly the type the COM getter
// returns, or the call won't compile.
template <class T>
HRESULT get_value(const T& value, T* out) {
    if (out == nullptr) return E_POINTER;
    *out = value;
    return S_OK;
}

class FakeRule : public Unknown<INetFwRule> {
public:
    FakeRuleFields f;

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override { return get_text(f.name, v); }
    HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override { return put_text(f.name, v); }
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* v) override { return get_text(f.description, v); }
    HRESULT STDMETHODCALLTYPE put_Description(BSTR v) override { return put_text(f.description, v); }
    HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* v) override { return get_text(f.application, v); }
    HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR v) override { return put_text(f.application, v); }
    HRESULT STDMETHODCALLTYPE get_ServiceName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ServiceName(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Protocol(LONG* v) override { return get_value(f.protocol, v); }
    HRESULT STDMETHODCALLTYPE put_Protocol(LONG v) override {
        f.protocol = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR* v) override { return get_text(f.ports, v); }
    HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR v) override { return put_text(f.ports, v); }
    HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR* v) override { return get_text(f.remote_addresses, v); }
    HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR v) override { return put_text(f.remote_addresses, v); }
    HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION* v) override { return get_value(f.direction, v); }
    HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION v) override {
        f.direction = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* v) override { return get_value(f.enabled, v); }
    HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override {
        f.enabled = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Grouping(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Grouping(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Profiles(LONG* v) override { return get_value(f.profiles, v); }
    HRESULT STDMETHODCALLTYPE put_Profiles(LONG v) override {
        f.profiles = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION* v) override { return get_value(f.action, v); }
    HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION v) override {
        f.action = v;
        return S_OK;
    }
};

class FakeRules : public Unknown<INetFwRules> {
public:
    // Insertion order is kept and duplicate names are allowed. Each ComPtr holds a reference, so a
    // rule lives on after its creator releases it.
    std::vector<ComPtr<FakeRule>> rules;
    // Points at the owning FakeFirewall's fail_add. Add dereferences it unchecked, so it must be
    // set before the first Add.
    HRESULT* fail_add = nullptr;

    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        // The cast gives both arguments the type LONG, which get_value's deduction needs.
        return get_value(static_cast<LONG>(rules.size()), count);
    }
    HRESULT STDMETHODCALLTYPE Add(INetFwRule* rule) override {
        // A failure code is returned before anything is stored, so the list stays unchanged. On
        // success the rule object itself is kept, not a copy, and later property changes on it
        // show up in rules().
        if (FAILED(*fail_add)) return *fail_add;
        // Only our own rules are added in the tests.
        rules.push_back(static_cast<FakeRule*>(rule));
        return S_OK;
    }
    // Removes just the first rule with this name: with two rules called "a", one call leaves the
    // second. The name must not be null, as it is compared with a std::wstring.
    HRESULT STDMETHODCALLTYPE Remove(BSTR name) override {
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if ((*it)->f.name == name) {
                rules.erase(it);
                // Returning at once matters, because erase has invalidated the iterator.
                return S_OK;
            }
        }
        // A name that isn't found still counts as success.
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(BSTR name, INetFwRule** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        for (const auto& rule : rules) {
            if (rule->f.name == name) {
                // The caller receives its own reference, separate from the one the list holds.
                rule->AddRef();
                *out = rule.Get();
                return S_OK;
            }
        }
        // The error for a missing rule is 0x80070002, with the output already set to null.
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
};

class FakePolicy : public Unknown<INetFwPolicy2> {
public:
    ComPtr<FakeRules> rules;

    HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** out) override {
        if (out == nullptr) return E_POINTER;
        rules->AddRef();
        *out = rules.Get();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2,
                                                                               VARIANT_BOOL*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2,
                                                                               VARIANT_BOOL) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ServiceRestriction(INetFwServiceRestriction**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE*) override { return E_NOTIMPL; }
};

}  // namespace

struct FakeFirewall::Impl {
    ComPtr<FakeRules> rules;
};

FakeFirewall::FakeFirewall() : impl_(new Impl) {
    impl_->rules.Attach(new FakeRules);
    // The collection gets the address rather than the value, so a test can set fail_add at any
    // later time.
    impl_->rules->fail_add = &fail_add;
}

// Drops the firewall's reference to the collection. A policy still held keeps the collection
// alive, but not the fail_add it points to, so no Add may follow.
FakeFirewall::~FakeFirewall() { delete impl_; }

FirewallObjects FakeFirewall::objects() {
    FirewallObjects objects;
    objects.create_policy = [this](ComPtr<INetFwPolicy2>& out) -> HRESULT {
        // On an injected failure the output is left untouched.
        if (FAILED(fail_policy)) return fail_policy;
        auto* policy = new FakePolicy;
        // Takes a further reference to the shared collection, whereas Attach below takes over the
        // one the new policy was born with.
        policy->rules = impl_->rules;
        out.Attach(policy);
        return S_OK;
    };
    // The new rule belongs to no collection until it is passed to Add.
    objects.create_rule = [](ComPtr<INetFwRule>& out) -> HRESULT {
        out.Attach(new FakeRule);
        return S_OK;
    };
    return objects;
}

// Seeds a rule straight into the list, bypassing Add, so it works even while fail_add holds an
// error.
void FakeFirewall::add(const FakeRuleFields& fields) {
    ComPtr<FakeRule> rule;
    rule.Attach(new FakeRule);
    rule->f = fields;
    impl_->rules->rules.push_back(rule);
}

// Returns copies in insertion order, a snapshot that later changes to the firewall don't affect.
std::vector<FakeRuleFields> FakeFirewall::rules() const {
    std::vector<FakeRuleFields> out;
    for (const auto& rule : impl_->rules->rules) out.push_back(rule->f);
    return out;
}

}  // namespace veilcast::test
