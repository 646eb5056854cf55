// A firewall policy that keeps its rules in memory, in place of the system's policy objects:
// INetFwPolicy2 with only its rules collection, INetFwRules (Item finds the first rule of a
// name, Remove removes the first one, Add keeps the object), INetFwRule with every field.
#pragma once

#include <windows.h>
#include <netfw.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "shell/windows/firewall.hpp"

namespace veilcast::test {

struct FakeRuleFields {
    std::wstring name, description, application, ports, remote_addresses;
    LONG protocol = 0;
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
    NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
    LONG profiles = 0;
    VARIANT_BOOL enabled = VARIANT_FALSE;
};

class FakeFirewall {
public:
    FakeFirewall();
    ~FakeFirewall();
    FakeFirewall(const FakeFirewall&) = delete;
    FakeFirewall& operator=(const FakeFirewall&) = delete;

    // Objects that hand out this firewall's policy and new fake rules.
    FirewallObjects objects();
    void add(const FakeRuleFields& fields);
    std::vector<FakeRuleFields> rules() const;
    // The next calls of this kind fail with this code (S_OK: they succeed again).
    HRESULT fail_policy = S_OK;
    HRESULT fail_add = S_OK;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace veilcast::test
