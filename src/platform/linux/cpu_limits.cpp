/*
 * Gathers what bounds this process's CPU use: its affinity mask, the online CPUs and the tightest
 * control-group quota. read_cpu_limits pairs each CPU hierarchy found in /proc/self/mountinfo with
 * the process's group from /proc/self/cgroup, lists the directories from that group upwards and
 * folds their quotas into one minimum. A quota that is absent, unlimited or unparsable becomes an
 * empty optional, which drops out of the minimum instead of failing the call.
 */
#include "platform/linux/cpu_limits.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

namespace veilcast {

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Empty parts are kept, so field positions hold: "a,,b" gives three parts and "" gives one empty
// part. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

std::optional<long long> parse_integer(std::string_view text) {
    text = trim(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole trimmed text must be the number: "100000\n" parses, while "12x", an empty text and
    // a value beyond long long give none.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> quota_in_cpus(std::optional<long long> quota, std::optional<long long> period) {
    // The v1 value for no limit, -1, becomes "none" here, and a zero period never reaches the
    // division.
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    return static_cast<double>(*quota) / static_cast<double>(*period);
}

// mountinfo escapes blanks and backslashes in paths as three octal digits (\040).
std::string unescape(std::string_view text) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
            // \040 gives 0 × 64 + 4 × 8 + 0 = 32, a blank. A backslash without three octal digits
            // behind it is copied as it stands.
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Compares whole options, so "cpuset" or "cpuacct" does not pass for "cpu".
bool has_option(std::string_view options, std::string_view wanted) {
    for (std::string_view option : split(options, ','))
        if (option == wanted) return true;
    return false;
}

std::optional<std::string> read_text(const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// An empty side means no limit there, so the other side decides; two empty sides stay empty.
std::optional<double> min_limit(std::optional<double> a, std::optional<double> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::vector<CgroupMount> parse_cgroup_mounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    for (std::string_view line : split(mountinfo, '\n')) {
        // id parent major:minor root mount-point options [optional fields] - type source super
        const std::size_t dash = line.find(" - ");
        // Also skips the empty part that split gives after the final newline.
        if (dash == std::string_view::npos) continue;
        const std::vector<std::string_view> left = split(line.substr(0, dash), ' ');
        const std::vector<std::string_view> right = split(line.substr(dash + 3), ' ');
        if (left.size() < 5 || right.size() < 3) continue;
        CgroupMount mount;
        // A v2 mount is taken as it is. In v1 each hierarchy has its own controllers, named in the
        // super options (right[2]), and just the one with "cpu" counts.
        if (right[0] == "cgroup2") {
            mount.v2 = true;
        } else if (right[0] != "cgroup" || !has_option(right[2], "cpu")) {
            continue;
        }
        mount.root = unescape(left[3]);
        mount.mount_point = unescape(left[4]);
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

std::optional<std::string> parse_cgroup_path(std::string_view proc_cgroup, bool v2) {
    for (std::string_view line : split(proc_cgroup, '\n')) {
        const std::size_t first = line.find(':');
        // Passes npos on when there is no first colon, so that the one check below covers both.
        // The path is all that follows the second colon, further colons included.
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (v2 ? (id == "0" && controllers.empty()) : has_option(controllers, "cpu")) return std::string(path);
    }
    return std::nullopt;
}

std::vector<std::string> cgroup_directories(const CgroupMount& mount, const std::string& group) {
    // The group is named from the hierarchy's root; the mount shows the part below mount.root.
    std::string_view relative = group;
    const std::string_view root = mount.root == "/" ? std::string_view{} : std::string_view(mount.root);
    if (!root.empty()) {
        // The root must match at a directory boundary: with root "/a", group "/a/b" leaves "/b"
        // and group "/a" leaves "", but "/ab" is a different group and gives no directories.
        if (relative.substr(0, root.size()) != root || (relative.size() > root.size() && relative[root.size()] != '/'))
            return {};
        relative.remove_prefix(root.size());
    }
    std::vector<std::string> directories;
    std::string path(relative);
    while (!path.empty() && path.back() == '/') path.pop_back();
    // Mount point "/m" and path "/a/b" give "/m/a/b", "/m/a" and "/m". A path that is not empty
    // must start with '/', so that rfind finds one to cut at each round.
    for (;;) {
        directories.push_back(mount.mount_point + path);
        if (path.empty()) return directories;
        path.erase(path.rfind('/'));
    }
}

std::optional<double> parse_cpu_max(std::string_view text) {
    const std::vector<std::string_view> fields = split(trim(text), ' ');
    if (fields.empty() || fields[0] == "max") return std::nullopt;
    // The period may be missing: "150000" alone counts against 100000 and gives 1.5 CPUs.
    return quota_in_cpus(parse_integer(fields[0]),
                         fields.size() > 1 ? parse_integer(fields[1]) : std::optional<long long>(100000));
}

std::optional<double> parse_cfs_quota(std::string_view quota, std::string_view period) {
    return quota_in_cpus(parse_integer(quota), parse_integer(period));
}

CpuLimits read_cpu_limits() {
    CpuLimits limits;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's mask. If the call fails, the field keeps its initial
    // value.
    if (sched_getaffinity(0, sizeof set, &set) == 0) limits.affinity = static_cast<unsigned>(CPU_COUNT(&set));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) limits.machine = static_cast<unsigned>(online);

    const auto mountinfo = read_text("/proc/self/mountinfo");
    const auto groups = read_text("/proc/self/cgroup");
    if (!mountinfo || !groups) return limits;
    for (const CgroupMount& mount : parse_cgroup_mounts(*mountinfo)) {
        const auto group = parse_cgroup_path(*groups, mount.v2);
        if (!group) continue;
        // A parent's quota binds its children too: a group allowed 4 CPUs below one allowed 1.5
        // gets 1.5. Directories without the limit files are passed over.
        for (const std::string& directory : cgroup_directories(mount, *group)) {
            if (mount.v2) {
                if (const auto text = read_text(directory + "/cpu.max"))
                    limits.quota_cpus = min_limit(limits.quota_cpus, parse_cpu_max(*text));
            } else {
                const auto quota = read_text(directory + "/cpu.cfs_quota_us");
                const auto period = read_text(directory + "/cpu.cfs_period_us");
                if (quota && period) limits.quota_cpus = min_limit(limits.quota_cpus, parse_cfs_quota(*quota, *period));
            }
        }
    }
    return limits;
}

unsigned process_usable_cpus() { return usable_cpus(read_cpu_limits()); }

}  // namespace veilcast
