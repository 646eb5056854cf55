/*
 * Checks, adds and removes the program's inbound firewall rule through the Windows Firewall COM
 * objects, and starts an elevated copy of the program to do what the tray itself may not. The rule
 * functions take their COM factories from FirewallObjects and open the policy afresh on each call.
 * A rule is found by its name alone, then read into a FirewallRuleView that firewall_rule_allows
 * judges, both for the check and after adding. From the tray the path is firewall_prompt,
 * run_elevated and the launcher, which ends in a second process.
 */
#include "shell/windows/firewall.hpp"

#include <oleauto.h>
#include <shellapi.h>

#include "app/firewall_rule.hpp"
#include "core/format.hpp"
#include "platform/windows/win32_error.hpp"
#include "shell/windows/autostart.hpp"
#include "platform/windows/wide.hpp"

namespace veilcast {

using Microsoft::WRL::ComPtr;

namespace {

// The coclasses of the firewall objects, from their public documentation.
constexpr GUID kClsidNetFwPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr GUID kClsidNetFwRule = {0x2c5bc43e, 0x3369, 0x4c33, {0xab, 0x0c, 0xbe, 0x94, 0x69, 0x67, 0x7a, 0xf4}};

// A BSTR owned for one call.
class Bstr {
public:
    // The text is widened and copied into a new BSTR, which the destructor frees; freeing a null
    // BSTR does nothing.
    explicit Bstr(std::string_view text) : value_(SysAllocString(widen(text).c_str())) {}
    Bstr() = default;
    ~Bstr() { SysFreeString(value_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return value_; }
    // For calls that return a string through a pointer. Use it on an empty Bstr only, because the
    // call overwrites the pointer without freeing an older string.
    BSTR* out() { return &value_; }
    // A null BSTR means the empty string in COM. The length comes from the BSTR itself and not
    // from a terminator, and text that cannot be converted comes back empty.
    std::string text() const {
        if (value_ == nullptr) return {};
        return narrow(std::wstring_view(value_, SysStringLen(value_))).value_or(std::string());
    }

private:
    BSTR value_ = nullptr;
};

// The HRESULT with the system's text, and the object's own error information when it left one.
Error com_error(std::string_view what, HRESULT result) {
    std::string message = hresult_text(what, result);
    ComPtr<IErrorInfo> info;
    // GetErrorInfo hands over the thread's error object and clears it, so this must run soon after
    // the failed call, before another COM call replaces the information.
    if (GetErrorInfo(0, &info) == S_OK && info) {
        Bstr description;
        if (SUCCEEDED(info->GetDescription(description.out()))) {
            const std::string extra = description.text();
            if (!extra.empty()) message += ": " + extra;
        }
    }
    return Error{std::move(message)};
}

// The policy stays beside its rules collection for as long as the rules are used.
struct OpenRules {
    ComPtr<INetFwPolicy2> policy;
    ComPtr<INetFwRules> rules;
};

// Fills `out` with the policy first and then its rules; on an error `out` may hold the policy
// alone.
Status open_rules(const FirewallObjects& objects, OpenRules& out) {
    HRESULT result = objects.create_policy(out.policy);
    // A call that reports success but leaves no object is turned into E_POINTER, since its own
    // result would describe a success.
    if (FAILED(result) || !out.policy) return com_error("firewall policy", FAILED(result) ? result : E_POINTER);
    result = out.policy->get_Rules(out.rules.ReleaseAndGetAddressOf());
    if (FAILED(result) || !out.rules) return com_error("firewall rules", FAILED(result) ? result : E_POINTER);
    return {};
}

// Either all five properties are read or the rule counts as unreadable, so a view never mixes real
// values with defaults.
Result<FirewallRuleView> read_rule(INetFwRule& rule) {
    FirewallRuleView view;
    Bstr application;
    Bstr ports;
    VARIANT_BOOL enabled = VARIANT_FALSE;
    NET_FW_RULE_DIRECTION direction{};
    NET_FW_ACTION action{};
    if (FAILED(rule.get_ApplicationName(application.out())) || FAILED(rule.get_LocalPorts(ports.out())) ||
        FAILED(rule.get_Enabled(&enabled)) || FAILED(rule.get_Direction(&direction)) ||
        FAILED(rule.get_Action(&action))) {
        return Error{"unreadable rule"};
    }
    view.application_name = application.text();
    view.local_ports = ports.text();
    view.enabled = enabled == VARIANT_TRUE;
    view.direction = static_cast<long>(direction);
    view.action = static_cast<long>(action);
    return view;
}

}  // namespace

std::string exe_path() { return narrow(exe_path_wide()).value_or(std::string()); }

// The factories do not initialise COM; the calling thread must have done so before one of them is
// used.
FirewallObjects system_firewall() {
    FirewallObjects objects;
    objects.create_policy = [](ComPtr<INetFwPolicy2>& policy) {
        return CoCreateInstance(kClsidNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(policy.ReleaseAndGetAddressOf()));
    };
    objects.create_rule = [](ComPtr<INetFwRule>& rule) {
        return CoCreateInstance(kClsidNetFwRule, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(rule.ReleaseAndGetAddressOf()));
    };
    return objects;
}

// Any failure on the way, from opening the policy to reading the rule, answers false. Only the
// rule that Item returns for the name is judged, even when others share that name.
bool firewall_rule_ok(const FirewallObjects& objects, std::string_view exe, std::uint16_t port) {
    OpenRules open;
    if (!open_rules(objects, open)) return false;
    ComPtr<INetFwRule> rule;
    Bstr name(kFirewallRuleName);
    if (FAILED(open.rules->Item(name.get(), rule.ReleaseAndGetAddressOf())) || !rule) return false;
    auto view = read_rule(*rule.Get());
    return view && firewall_rule_allows(*view, exe, port);
}

void remove_named_rules(INetFwRules& rules) {
    Bstr name(kFirewallRuleName);
    // Several rules may share one name, so the search and removal repeat until none is found. The
    // result of Remove is ignored, and the limit of 16 rounds keeps a rule that cannot be removed
    // from looping forever.
    for (int round = 0; round < 16; ++round) {
        ComPtr<INetFwRule> rule;
        if (FAILED(rules.Item(name.get(), rule.ReleaseAndGetAddressOf())) || !rule) return;
        // The found rule served only to show that one exists; it is released before its removal.
        rule.Reset();
        (void)rules.Remove(name.get());
    }
}

// Finding no rule counts as success; an error means that the policy or its rules could not be
// opened.
Status remove_firewall_rules(const FirewallObjects& objects) {
    OpenRules open;
    if (auto opened = open_rules(objects, open); !opened) return opened;
    remove_named_rules(*open.rules.Get());
    return {};
}

Status add_firewall_rule(const FirewallObjects& objects, std::string_view exe, std::uint16_t port, Lang lang) {
    OpenRules open;
    if (auto opened = open_rules(objects, open); !opened) return opened;
    // Older rules of this name go first, so that the lookup after Add finds the new one and not a
    // leftover for another path or port. If a later step fails, the old rules are already gone.
    remove_named_rules(*open.rules.Get());
    ComPtr<INetFwRule> rule;
    HRESULT result = objects.create_rule(rule);
    if (FAILED(result) || !rule) return com_error("firewall rule", FAILED(result) ? result : E_POINTER);

    const Bstr name(kFirewallRuleName);
    const Bstr description(text(Text::FirewallRuleDescription, lang));
    const Bstr application(exe);
    const Bstr ports(std::to_string(port));
    // Limits the rule to senders on the local subnet.
    const Bstr remote("LocalSubnet");
    // In this order; the first failure ends the mode with its call named.
    const char* failed = nullptr;
    // Runs a call only while none has failed, so `result` keeps the code of the first failure. If
    // put_LocalPorts fails, the steps after it are skipped and the error names "firewall rule
    // put_LocalPorts".
    auto step = [&](const char* what, auto call) {
        if (failed != nullptr) return;
        result = call();
        if (FAILED(result)) failed = what;
    };
    step("put_Name", [&] { return rule->put_Name(name.get()); });
    step("put_Description", [&] { return rule->put_Description(description.get()); });
    step("put_ApplicationName", [&] { return rule->put_ApplicationName(application.get()); });
    // The protocol has to be set before the ports, because the firewall checks the ports against
    // it.
    step("put_Protocol", [&] { return rule->put_Protocol(17); });
    step("put_LocalPorts", [&] { return rule->put_LocalPorts(ports.get()); });
    step("put_RemoteAddresses", [&] { return rule->put_RemoteAddresses(remote.get()); });
    step("put_Direction", [&] { return rule->put_Direction(NET_FW_RULE_DIR_IN); });
    step("put_Action", [&] { return rule->put_Action(NET_FW_ACTION_ALLOW); });
    step("put_Profiles", [&] { return rule->put_Profiles(0x7fffffff); });
    step("put_Enabled", [&] { return rule->put_Enabled(VARIANT_TRUE); });
    if (failed != nullptr) return com_error(format("firewall rule {}", failed), result);
    result = open.rules->Add(rule.Get());
    if (FAILED(result)) return com_error("firewall rules Add", result);
    // A firewall that accepts the rule without keeping it must not look like success.
    ComPtr<INetFwRule> added;
    result = open.rules->Item(name.get(), added.ReleaseAndGetAddressOf());
    if (FAILED(result) || !added) {
        return com_error("firewall rule veilcast added but not found", FAILED(result) ? result : E_POINTER);
    }
    // The stored rule is read back and judged by the same test as in firewall_rule_ok, so success
    // here means that the check would pass too.
    auto view = read_rule(*added.Get());
    if (!view || !firewall_rule_allows(*view, exe, port)) {
        return Error{"firewall rule veilcast added but it does not allow the port"};
    }
    return {};
}

// The verb "runas" makes Windows ask for elevation; a user who declines makes the call fail and
// the result false. With a non-null `process` the caller receives the handle and must close it.
bool shell_launch_elevated(const std::wstring& exe, const std::wstring& arguments, HANDLE* process) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag Windows does not hand back a process handle, so it is set just when the
    // caller wants one.
    info.fMask = process != nullptr ? SEE_MASK_NOCLOSEPROCESS : 0;
    info.lpVerb = L"runas";
    info.lpFile = exe.c_str();
    info.lpParameters = arguments.c_str();
    info.nShow = SW_HIDE;
    const BOOL started = ShellExecuteExW(&info);
    if (process != nullptr) *process = started ? info.hProcess : nullptr;
    return started != FALSE;
}

ElevatedLauncher system_elevated_launcher() {
    return [](const std::wstring& exe, const std::wstring& arguments, HANDLE* process) {
        return shell_launch_elevated(exe, arguments, process);
    };
}

// Starts this same executable again with other arguments. When its own path cannot be read it
// returns false without launching, and `process` is left as it was.
bool run_elevated(const ElevatedLauncher& launch, const std::string& arguments, HANDLE* process) {
    const std::wstring exe = exe_path_wide();
    if (exe.empty()) return false;
    return launch(exe, widen(arguments), process);
}

// Returns the elevated process for the caller to follow. An empty handle means that the user
// answered No or that the launch failed, and the latter also shows a message.
UniqueHandle firewall_prompt(const ElevatedLauncher& launch, std::uint16_t port, Lang lang) {
    const std::wstring question = widen(text(Text::FirewallPrompt, lang));
    const int answer =
        MessageBoxW(nullptr, question.c_str(), L"veilcast", MB_YESNO | MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND);
    if (answer != IDYES) return {};
    HANDLE process = nullptr;
    // For port 5000 the arguments are "--firewall-add --port 5000". True says only that the
    // process started, not that the rule was added.
    if (run_elevated(launch, format("--firewall-add --port {}", port), &process)) return UniqueHandle(process);
    const std::wstring cancelled = widen(text(Text::FirewallCancelled, lang));
    MessageBoxW(nullptr, cancelled.c_str(), L"veilcast", MB_ICONINFORMATION | MB_TOPMOST | MB_SETFOREGROUND);
    return {};
}

}  // namespace veilcast
