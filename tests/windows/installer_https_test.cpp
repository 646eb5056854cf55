// The installer's download over HTTPS, through WinHTTP's own TLS: a local server whose
// certificate the test authority issued (trusted in the test prefix) hands over the file; one
// with a certificate nobody trusts is refused before a byte of the body is read.
#include "app/gamepad_installer.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "windows/local_tls_server.hpp"
#include "windows/system_library.hpp"

namespace veilcast {
namespace {

Bytes sample_installer() {
    Bytes bytes(150000);  // a few 64 KiB pieces
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 71 + (i >> 7));
    return bytes;
}

InstallerSource https_source(const test::LocalTlsServer& server, const Bytes& pinned) {
    InstallerSource source;
    source.host = "127.0.0.1";
    source.port = server.port();
    source.path = test::LocalTlsServer::kPath;
    source.secure = true;
    source.size = pinned.size();
    source.sha256 = *sha256({pinned});
    return source;
}

const std::string kTlsDir = VEILCAST_TLS_DIR;

TEST(InstallerHttps, AServerOfATrustedAuthorityHandsOverTheFile) {
    test::trust_test_authority();
    const Bytes pinned = sample_installer();
    test::LocalTlsServer server(kTlsDir + "/tls-server.pem", kTlsDir + "/tls-server.key", pinned);
    ASSERT_TRUE(server.ok()) << server.error();
    const auto downloaded = download_installer(https_source(server, pinned), Lang::English);
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message << "\nserver: " << server.log();
    EXPECT_EQ(*downloaded, pinned);
}

TEST(InstallerHttps, AnUntrustedCertificateIsRefused) {
    test::trust_test_authority();
    const Bytes pinned = sample_installer();
    test::LocalTlsServer server(kTlsDir + "/tls-untrusted.pem", kTlsDir + "/tls-untrusted.key", pinned);
    ASSERT_TRUE(server.ok()) << server.error();
    const auto downloaded = download_installer(https_source(server, pinned), Lang::English);
    ASSERT_FALSE(downloaded.ok()) << "a server nobody vouches for handed over the file";
    // The handshake is refused in the send, with one of WinHTTP's secure-channel errors (Wine 8
    // answers ERROR_WINHTTP_SECURE_CHANNEL_ERROR; Windows names the certificate's fault).
    const std::string& message = downloaded.error().message;
    EXPECT_EQ(message.rfind("send: ", 0), 0u) << message;
    bool secure_error = false;
    for (const char* code : {"(Win32 error 12157)", "(Win32 error 12175)", "(Win32 error 12045)", "(Win32 error 12169)",
                             "(Win32 error 12038)"}) {
        secure_error = secure_error || message.find(code) != std::string::npos;
    }
    EXPECT_TRUE(secure_error) << message;
}

}  // namespace
}  // namespace veilcast
