// The Windows Firewall rule "veilcast" through INetFwPolicy2: the check that it lets the port
// in for this executable, its replacement (--firewall-add) and removal (--firewall-remove), the
// prompt that starts an elevated copy to add it. The policy and rule objects come from
// FirewallObjects, so tests hand in objects of their own. Every call here is made on a thread in
// a single-threaded COM apartment (the tray's and the firewall modes' main thread).
#pragma once

#include <windows.h>
#include <netfw.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/texts.hpp"
#include "core/error.hpp"
#include "platform/windows/unique_handle.hpp"

namespace veilcast {

struct FirewallObjects {
    std::function<HRESULT(Microsoft::WRL::ComPtr<INetFwPolicy2>&)> create_policy;
    std::function<HRESULT(Microsoft::WRL::ComPtr<INetFwRule>&)> create_rule;
};

// CoCreateInstance of the system's policy and rule objects.
FirewallObjects system_firewall();

// True only when every step succeeds and the rule allows `port` for `exe_path`.
bool firewall_rule_ok(const FirewallObjects& objects, std::string_view exe_path, std::uint16_t port);
// Removes every rule named "veilcast", then adds the one for `exe_path` and `port`.
Status add_firewall_rule(const FirewallObjects& objects, std::string_view exe_path, std::uint16_t port, Lang lang);
Status remove_firewall_rules(const FirewallObjects& objects);
// At most 16 rounds of Item("veilcast") then Remove("veilcast"); stops when none is left.
void remove_named_rules(INetFwRules& rules);

// Starts `exe` with administrator rights and these arguments; true when the start was accepted.
// `process`, when not null, receives the started process (or stays null when it cannot be had).
using ElevatedLauncher = std::function<bool(const std::wstring& exe, const std::wstring& arguments, HANDLE* process)>;
// ShellExecuteExW with the "runas" verb, hidden; `process` receives the child when asked for.
bool shell_launch_elevated(const std::wstring& exe, const std::wstring& arguments, HANDLE* process = nullptr);
ElevatedLauncher system_elevated_launcher();

bool run_elevated(const ElevatedLauncher& launch, const std::string& arguments, HANDLE* process = nullptr);
// Asks (Yes by default); on Yes starts the elevated "--firewall-add --port N" and says so when
// the start was refused or failed. Gives the started copy's process when it can be followed.
UniqueHandle firewall_prompt(const ElevatedLauncher& launch, std::uint16_t port, Lang lang);

// The running executable's path as UTF-8; empty when it cannot be read.
std::string exe_path();

}  // namespace veilcast
