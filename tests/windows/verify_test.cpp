// Verified loading under Wine with real signatures: the signed fake is accepted from the system
// directory; unsigned, tampered and misplaced copies are refused and never loaded. Wine has no
// catalog functions, so the catalog branch runs against recorded stand-ins.
#include <windows.h>
#include <softpub.h>
#include <wintrust.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/encode/verify.hpp"
#include "support/temp_dir.hpp"
#include "windows/system_library.hpp"

namespace veilcast {
namespace {

using test::InstalledFile;

// The name in two widths: the narrow one goes to the verifying functions, the wide one builds
// paths and asks the loader. They have to stay the same name, or the module checks would look for
// a different library from the one under test.
constexpr char kName[] = "nvEncodeAPI64.dll";
constexpr wchar_t kWideName[] = L"nvEncodeAPI64.dll";

std::wstring system_path() { return test::system_directory() + L"\\" + kWideName; }
std::string not_found() { return test::utf8(system_path()) + " not found"; }
// Tests compare whole messages, so a change of wording in the verifier has to be matched here and
// in not_found(). An unsigned and a tampered file share this text.
std::string refused() { return test::utf8(system_path()) + ": invalid or missing signature, refusing to load it"; }

// Brackets each test with a look at the loader: the library must be absent before and after.
// GetModuleHandleW finds only modules already in the process and loads nothing itself, so the
// check cannot disturb what it measures.
class VerifiedLoading : public ::testing::Test {
protected:
    void SetUp() override {
        test::trust_test_authority();
        // A copy already in the process would make TearDown fail for a reason unrelated to the
        // test. A fatal failure here skips the test body, though TearDown still runs.
        ASSERT_EQ(GetModuleHandleW(kWideName), nullptr);
    }
    void TearDown() override { EXPECT_EQ(GetModuleHandleW(kWideName), nullptr) << "the library was loaded"; }
};

TEST_F(VerifiedLoading, TheSignedLibraryInTheSystemDirectoryIsAccepted) {
    const InstalledFile installed(system_path(), test::fake_file(L"nvEncodeAPI64.signed.dll"));
    ASSERT_TRUE(installed.ok());
    EXPECT_TRUE(check_embedded_signature(system_path()));
    // Success yields the full path and not a module handle; TearDown then confirms that even an
    // accepted library was only checked, not loaded.
    const auto path = verify_system_library(kName);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, system_path());
}

TEST_F(VerifiedLoading, UnsignedTamperedAndMisplacedLibrariesAreRefused) {
    const std::wstring signed_copy = test::fake_file(L"nvEncodeAPI64.signed.dll");
    struct Case {
        const char* what;
        std::vector<unsigned char> system_copy;  // empty: nothing in the system directory
        bool beside_the_program;
        std::string error;
    };
    // The last row leaves the system directory empty while signed copies lie elsewhere. Its error
    // is "not found" and not the refusal, which shows that the search does not fall back to the
    // other directories.
    const Case cases[] = {
        {"unsigned", test::read_bytes(test::fake_file(L"nvEncodeAPI64.dll")), false, refused()},
        {"changed after signing", test::tampered(signed_copy), false, refused()},
        {"signed, beside the program and in the current directory only", {}, true, not_found()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that the files of one row are gone from the vector before
        // the next row installs its own.
        std::vector<InstalledFile> files;
        if (!c.system_copy.empty()) files.emplace_back(system_path(), c.system_copy);
        if (c.beside_the_program) {
            files.emplace_back(test::executable_directory() + L"\\" + kWideName, signed_copy);
            // When the tests run from their own directory both paths name one file, and a second
            // entry would put two owners on it.
            if (test::current_directory() != test::executable_directory()) {
                files.emplace_back(test::current_directory() + L"\\" + kWideName, signed_copy);
            }
        }
        // Checked before the verdict because a failed copy in the last row would also end in "not
        // found", and the row would pass without testing anything.
        for (const InstalledFile& file : files) ASSERT_TRUE(file.ok()) << test::utf8(file.path());
        const auto path = verify_system_library(kName);
        // Fatal, because the next line reads the error, which exists only when the result is a
        // failure.
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().message, c.error);
        // Repeated for each row, since TearDown looks only once at the end and could not tell
        // which row loaded the library.
        EXPECT_EQ(GetModuleHandleW(kWideName), nullptr);
    }
}

TEST_F(VerifiedLoading, TheTrustCheckItselfRefusesUnsignedAndTamperedFiles) {
    // A name of its own: these functions judge whatever path they are given, without the lookup by
    // library name. Both blocks reuse the path, so each keeps its file in its own scope.
    const std::wstring copy = test::system_directory() + L"\\veilcast-trust-probe.dll";
    {
        const InstalledFile unsigned_file(copy, test::fake_file(L"nvEncodeAPI64.dll"));
        EXPECT_FALSE(check_embedded_signature(copy));
        // No catalog holds it; under Wine the catalog functions fail, which also means false.
        EXPECT_FALSE(check_catalog_signature(copy, true));
        EXPECT_FALSE(check_catalog_signature(copy, false));
    }
    {
        const InstalledFile tampered_file(copy, test::tampered(test::fake_file(L"nvEncodeAPI64.signed.dll")));
        EXPECT_FALSE(check_embedded_signature(copy));
    }
}

// What the held-file check hands WinVerifyTrust, recorded by a stand-in.
struct SeenTrustCall {
    // Counts every call, while the other fields keep the first call only.
    int calls = 0;
    DWORD ui = 0, revocation = 0, provider_flags = 0, union_choice = 0, first_action = 0;
    HANDLE file = nullptr;
    std::wstring path;
};
SeenTrustCall seen_trust_call;

LONG WINAPI recording_verify_trust(HWND, GUID*, void* raw) {
    const auto* data = static_cast<const WINTRUST_DATA*>(raw);
    // The old value is compared, so only the first call passes. The second call, which closes the
    // state, would otherwise overwrite first_action and the rest.
    if (seen_trust_call.calls++ == 0) {
        seen_trust_call.ui = data->dwUIChoice;
        seen_trust_call.revocation = data->fdwRevocationChecks;
        seen_trust_call.provider_flags = data->dwProvFlags;
        seen_trust_call.union_choice = data->dwUnionChoice;
        seen_trust_call.first_action = data->dwStateAction;
        seen_trust_call.file = data->pFile->hFile;
        // Copied into a string, so the record does not depend on the caller's structure after the
        // call returns.
        seen_trust_call.path = data->pFile->pcwszFilePath;
    }
    return 0;
}

// The installer checks the file it holds open: the handle goes to WinVerifyTrust with the same
// settings as every verified load, the retrieval from the cache only among them (without it a
// check may reach the network), and the state is closed after.
TEST_F(VerifiedLoading, TheHeldFileIsCheckedThroughItsHandleFromTheCacheOnly) {
    const std::wstring copy = test::system_directory() + L"\\veilcast-held-probe.dll";
    const InstalledFile signed_file(copy, test::fake_file(L"nvEncodeAPI64.signed.dll"));
    ASSERT_TRUE(signed_file.ok());
    // Sharing is for reading only: others may open the file to read it, but nobody can write or
    // delete it while this handle is open.
    const HANDLE held = CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    seen_trust_call = {};
    EXPECT_EQ(verify_held_file_signature(held, copy, recording_verify_trust), 0);
    EXPECT_EQ(seen_trust_call.calls, 2) << "verify, then close the state";
    EXPECT_EQ(seen_trust_call.file, held);
    EXPECT_EQ(seen_trust_call.path, copy);
    EXPECT_EQ(seen_trust_call.union_choice, DWORD{WTD_CHOICE_FILE});
    EXPECT_EQ(seen_trust_call.first_action, DWORD{WTD_STATEACTION_VERIFY});
    EXPECT_EQ(seen_trust_call.ui, DWORD{WTD_UI_NONE});
    EXPECT_EQ(seen_trust_call.revocation, DWORD{WTD_REVOKE_NONE});
    EXPECT_TRUE(seen_trust_call.provider_flags & WTD_CACHE_ONLY_URL_RETRIEVAL) << "the check may reach the network";

    // WinTrust's own verdicts on held files: the signed one passes, an unsigned one does not.
    EXPECT_EQ(verify_held_file_signature(held, copy), 0);
    // Closed while signed_file is still in scope, because a handle opened without
    // FILE_SHARE_DELETE blocks deletion of the file.
    CloseHandle(held);
    const std::wstring unsigned_copy = test::system_directory() + L"\\veilcast-held-unsigned.dll";
    const InstalledFile unsigned_file(unsigned_copy, test::fake_file(L"nvEncodeAPI64.dll"));
    const HANDLE held_unsigned = CreateFileW(unsigned_copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held_unsigned, INVALID_HANDLE_VALUE);
    // The exact code matters: any nonzero result would also cover failures that say nothing about
    // the signature, such as bad arguments.
    EXPECT_EQ(verify_held_file_signature(held_unsigned, unsigned_copy), TRUST_E_NOSIGNATURE);
    CloseHandle(held_unsigned);
}

// Something does exist at the path, so a bare existence test would go on to the signature checks
// and end in the refusal message instead.
TEST_F(VerifiedLoading, ADirectoryOfTheLibrarysNameIsNotFound) {
    const InstalledFile directory = InstalledFile::directory(system_path());
    ASSERT_TRUE(directory.ok());
    const auto path = verify_system_library(kName);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message, not_found());
}

// The order of the checks, on a file that exists.
struct CheckLog {
    // Static, like the answers below, because the checks are static functions without an object.
    // The log grows with each call, so every case has to clear it first.
    static inline std::string calls;
    static inline bool embedded_answer, sha256_answer, default_answer;
    static bool embedded(const std::wstring&) {
        calls += "embedded;";
        return embedded_answer;
    }
    // The flag picks both the logged word and the answer: true logs "sha256;" and returns
    // sha256_answer, false logs "default;" and returns default_answer.
    static bool catalog(const std::wstring&, bool use_sha256) {
        calls += use_sha256 ? "sha256;" : "default;";
        return use_sha256 ? sha256_answer : default_answer;
    }
};

// The unsigned file only has to exist; the verdicts come from CheckLog, so no real signature is
// involved.
TEST(SignatureOrder, EmbeddedThenTheCatalogBySha256ThenByTheDefaultHash) {
    const InstalledFile installed(system_path(), test::fake_file(L"nvEncodeAPI64.dll"));
    ASSERT_TRUE(installed.ok());
    struct Case {
        bool embedded, sha256, by_default;
        const char* calls;
        bool accepted;
    };
    // The first row answers yes everywhere but expects only "embedded;", so the first yes must end
    // the sequence. The second stops after "sha256;" in the same way, and only the last two reach
    // the default hash.
    const Case cases[] = {
        {true, true, true, "embedded;", true},
        {false, true, false, "embedded;sha256;", true},
        {false, false, true, "embedded;sha256;default;", true},
        {false, false, false, "embedded;sha256;default;", false},
    };
    for (const Case& c : cases) {
        CheckLog::calls.clear();
        CheckLog::embedded_answer = c.embedded;
        CheckLog::sha256_answer = c.sha256;
        CheckLog::default_answer = c.by_default;
        const auto path =
            verify_library_in(test::system_directory(), kName, SignatureChecks{CheckLog::embedded, CheckLog::catalog});
        EXPECT_EQ(CheckLog::calls, c.calls);
        EXPECT_EQ(path.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(path.error().message, refused());
        }
    }
}

// Stand-ins of the catalog functions: a catalog that holds the file under a 4-byte hash.
struct FakeCatalog {
    // All state is static because the Windows signatures leave no room for an object. It survives
    // from one test to the next, hence reset() before each use.
    static inline std::wstring algorithm, member_tag, catalog_file, member_path;
    static inline DWORD union_choice;
    static inline HANDLE member_file;
    static inline int verifies, closes, catalog_releases, context_releases;
    static inline DWORD hash_size;
    static inline bool has_catalog;
    static inline LONG verdict;
    // Only its address is used, as both the admin context and the catalog handle. It is not null,
    // and verify() can recognise it when it comes back.
    static inline int token;

    static void reset() {
        algorithm = member_tag = catalog_file = member_path = L"?";
        union_choice = 0;
        member_file = nullptr;
        verifies = closes = catalog_releases = context_releases = 0;
        hash_size = 4;
        has_catalog = true;
        verdict = 0;
    }
    static BOOL WINAPI acquire(HCATADMIN* admin, const GUID*, const WCHAR* hash_algorithm, const void*, DWORD) {
        // Passing no algorithm asks for the default one. It gets a visible name here because a
        // string cannot be built from a null pointer.
        algorithm = hash_algorithm ? hash_algorithm : L"(default)";
        *admin = &token;
        return TRUE;
    }
    // Follows the two-step use of the real function: a call without a buffer reports the size, and
    // a second call with a buffer fills it.
    static BOOL WINAPI hash(HCATADMIN, HANDLE file, DWORD* size, BYTE* out, DWORD) {
        // Both forms of a bad handle fail, so a file that could not be opened never yields a hash.
        if (!file || file == INVALID_HANDLE_VALUE) return FALSE;
        if (!out) {
            *size = hash_size;
            return TRUE;
        }
        // Chosen to test the hex text of the member tag: 0x0A needs its leading zero, 0x00 must
        // not be dropped, and the letters must be capitals, giving "0AB1FF00".
        const BYTE bytes[] = {0x0A, 0xB1, 0xFF, 0x00};
        // Bounded by the caller's size and by the four bytes available, so a hash_size above 4
        // does not read past the array.
        for (DWORD i = 0; i < *size && i < 4; ++i) out[i] = bytes[i];
        return TRUE;
    }
    // The previous catalog is ignored and the same handle comes back each time, so a caller that
    // went on until null would not finish while has_catalog is set.
    static HCATINFO WINAPI enumerate(HCATADMIN, BYTE*, DWORD, DWORD, HCATINFO*) {
        return has_catalog ? static_cast<HCATINFO>(&token) : nullptr;
    }
    static BOOL WINAPI info(HCATINFO, CATALOG_INFO* out, DWORD) {
        // The caller has to fill in the structure size before the call; leaving it out makes the
        // lookup fail.
        if (out->cbStruct != sizeof(CATALOG_INFO)) return FALSE;
        wcscpy(out->wszCatalogFile, L"C:\\windows\\system32\\catroot\\driver.cat");
        return TRUE;
    }
    static BOOL WINAPI release_catalog(HCATADMIN, HCATINFO, DWORD) {
        ++catalog_releases;
        return TRUE;
    }
    static BOOL WINAPI release_context(HCATADMIN, DWORD) {
        ++context_releases;
        return TRUE;
    }
    static LONG WINAPI verify(HWND, GUID* action, void* raw) {
        // The macro expands to a braced initializer, so it needs a variable before it can be
        // compared.
        const GUID expected = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        if (!IsEqualGUID(*action, expected)) return E_INVALIDARG;
        auto* data = static_cast<WINTRUST_DATA*>(raw);
        // Closing calls are counted and answered before the settings are examined, so they neither
        // disturb the recorded values nor count as verifications.
        if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
            ++closes;
            return 0;
        }
        ++verifies;
        union_choice = data->dwUnionChoice;
        // Any other setting turns into an error, so the acceptance test also proves these four
        // values without checking them one by one.
        if (data->dwUnionChoice != WTD_CHOICE_CATALOG || data->dwUIChoice != WTD_UI_NONE ||
            data->fdwRevocationChecks != WTD_REVOKE_NONE || data->dwProvFlags != WTD_CACHE_ONLY_URL_RETRIEVAL) {
            return E_INVALIDARG;
        }
        const WINTRUST_CATALOG_INFO& member = *data->pCatalog;
        member_tag = member.pcwszMemberTag;
        catalog_file = member.pcwszCatalogFilePath;
        member_path = member.pcwszMemberFilePath;
        // Kept as a bare value. The caller may have closed the handle by the time a test looks, so
        // it is only compared with null.
        member_file = member.hMemberFile;
        // Ties the steps together: the size must be the one hash() reported and the context the
        // one acquire() handed out.
        if (member.cbCalculatedFileHash != hash_size || member.hCatAdmin != &token) return E_INVALIDARG;
        return verdict;
    }
    static CatalogFunctions functions() {
        CatalogFunctions f;
        f.acquire_context2 = acquire;
        f.calc_hash2 = hash;
        f.enum_catalog = enumerate;
        f.catalog_info = info;
        f.release_catalog_context = release_catalog;
        f.release_context = release_context;
        f.verify_trust = verify;
        return f;
    }
};

TEST(CatalogSignature, TheFileIsVerifiedAsAMemberOfItsCatalog) {
    const InstalledFile installed(system_path(), test::fake_file(L"nvEncodeAPI64.dll"));
    ASSERT_TRUE(installed.ok());
    FakeCatalog::reset();
    EXPECT_TRUE(check_catalog_signature_with(FakeCatalog::functions(), system_path(), true));
    EXPECT_EQ(FakeCatalog::algorithm, L"SHA256");
    EXPECT_EQ(FakeCatalog::member_tag, L"0AB1FF00");
    EXPECT_EQ(FakeCatalog::catalog_file, L"C:\\windows\\system32\\catroot\\driver.cat");
    EXPECT_EQ(FakeCatalog::member_path, system_path());
    EXPECT_NE(FakeCatalog::member_file, nullptr);
    EXPECT_EQ(FakeCatalog::verifies, 1);
    EXPECT_EQ(FakeCatalog::closes, 1);
    EXPECT_EQ(FakeCatalog::catalog_releases, 1);
    EXPECT_EQ(FakeCatalog::context_releases, 1);

    // Clears the first run, so the algorithm seen below can only come from the call with the flag
    // off.
    FakeCatalog::reset();
    EXPECT_TRUE(check_catalog_signature_with(FakeCatalog::functions(), system_path(), false));
    EXPECT_EQ(FakeCatalog::algorithm, L"(default)");
}

TEST(CatalogSignature, EveryFailingStepCountsAsUntrustedAndReleasesWhatItTook) {
    const InstalledFile installed(system_path(), test::fake_file(L"nvEncodeAPI64.dll"));
    ASSERT_TRUE(installed.ok());
    struct Case {
        const char* what;
        // Runs after reset(), which would otherwise undo the change. Lambdas without captures
        // convert to this pointer and can still reach the static fields.
        void (*arrange)();
        std::wstring path;
        int catalog_releases;
    };
    // The sizes 0 and 65 lie just outside the accepted range of 1 to 64. Only the first row gets a
    // catalog handle, so it alone expects a catalog release.
    const Case cases[] = {
        {"refused by the trust check", [] { FakeCatalog::verdict = static_cast<LONG>(TRUST_E_NOSIGNATURE); },
         system_path(), 1},
        {"no catalog holds the hash", [] { FakeCatalog::has_catalog = false; }, system_path(), 0},
        {"a hash of no bytes", [] { FakeCatalog::hash_size = 0; }, system_path(), 0},
        {"a hash above 64 bytes", [] { FakeCatalog::hash_size = 65; }, system_path(), 0},
        {"the file cannot be opened", [] {}, test::system_directory() + L"\\veilcast-missing.dll", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCatalog::reset();
        c.arrange();
        EXPECT_FALSE(check_catalog_signature_with(FakeCatalog::functions(), c.path, true));
        EXPECT_EQ(FakeCatalog::catalog_releases, c.catalog_releases);
        // Holds in every row, including the one whose file is missing: the context is taken and
        // given back whichever step fails.
        EXPECT_EQ(FakeCatalog::context_releases, 1);
        // Each verification needs its own close, even a refused one. Rows that stop before the
        // trust check pass with 0 on both sides.
        EXPECT_EQ(FakeCatalog::closes, FakeCatalog::verifies);
    }
    // Without the functions (Wine has none of the "2" ones) nothing is trusted.
    EXPECT_FALSE(check_catalog_signature_with(CatalogFunctions{}, system_path(), true));
}

}  // namespace
}  // namespace veilcast
