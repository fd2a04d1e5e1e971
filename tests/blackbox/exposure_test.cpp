// Where the API can be reached: HTTPS with a certificate the test makes, and
// a listen address of one interface. Without the new settings nothing
// changes (every other black-box test runs without them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "process/run.h"
#include "testutil/http_client.h"
#include "testutil/service.h"
#include "testutil/testutil.h"

namespace {

using testutil::ConfigFiles;

// A self-signed certificate for localhost and 127.0.0.1, and its key.
struct Certificate {
  std::string cert, key;
};

Certificate MakeCertificate(const testutil::TempDir& dir, const std::string& name) {
  Certificate c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  std::string out;
  auto st = process::Run("openssl",
                         {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-days",
                          "2", "-keyout", c.key, "-out", c.cert},
                         &out);
  EXPECT_TRUE(st.has_value()) << out;
  return c;
}

// curl's exit status and what it printed: the status code, or its error.
struct Curl {
  int exit = -1;
  std::string out;
};

Curl RunCurl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}"});
  Curl c;
  auto st = process::Run("curl", args, &c.out);
  if (st) {
    c.exit = 0;
  } else if (st.error().message().starts_with("exit status ")) {
    c.exit = std::stoi(st.error().message().substr(12));
  }
  return c;
}

// Whether a TCP connection to host:port is taken.
bool Connects(const std::string& host, int port) {
  const int fd = testutil::Connect(port, host);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

class ExposureTest : public testutil::BinaryTest {
 protected:
  void SetUp() override { cfg_.port = testutil::FreePort(); }

  // Starts the service and waits until host takes connections.
  void Start(const std::string& host = "127.0.0.1") {
    testutil::WriteConfig(dir_.path(), cfg_);
    svc_ = std::make_unique<testutil::Service>(Options());
    ASSERT_TRUE(svc_->WaitForOutput("msg=\"API Listening\""));
    for (int i = 0; i < 200 && !Connects(host, cfg_.port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Connects(host, cfg_.port));
  }

  // A start-up that must fail: its one ERROR line and exit status 1.
  std::string FailingStart() {
    testutil::WriteConfig(dir_.path(), cfg_);
    testutil::RunOptions o = Options();
    o.timeout = std::chrono::seconds(10);
    testutil::RunOutput r = testutil::Run(o);
    EXPECT_EQ(r.status, 1) << r.out;
    std::string error;
    for (const std::string& line : testutil::Lines(r.out)) {
      if (line.find(" level=ERROR ") != std::string::npos) error += line + "\n";
    }
    return error;
  }

  std::string Url(const std::string& scheme, const std::string& host, const std::string& path) const {
    return scheme + "://" + host + ":" + std::to_string(cfg_.port) + path;
  }

  ConfigFiles cfg_;
  std::unique_ptr<testutil::Service> svc_;
};

TEST_F(ExposureTest, TlsServesHttpsOnlyWithTheConfiguredCertificate) {
  const Certificate cert = MakeCertificate(dir_, "server");
  const Certificate other = MakeCertificate(dir_, "other");
  cfg_.extra = "tls_certificate_path = " + cert.cert + "\ntls_private_key_path = " + cert.key + "\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string auth = "Authorization: Bearer " + cfg_.token;

  Curl created = RunCurl({"--cacert", cert.cert, "-X", "POST", "-H", auth, Url("https", "localhost", "/create/7")});
  EXPECT_EQ(created.exit, 0) << created.out;
  EXPECT_EQ(created.out, "200");
  // A plain-HTTP caller and a caller that does not trust the certificate are
  // refused, and disturb no other caller.
  Curl plain = RunCurl({"-H", auth, Url("http", "127.0.0.1", "/config/7")});
  EXPECT_NE(plain.out, "200");
  EXPECT_NE(plain.exit, 0);
  Curl untrusted = RunCurl({"--cacert", other.cert, "-H", auth, Url("https", "localhost", "/config/7")});
  EXPECT_EQ(untrusted.exit, 60) << untrusted.out;  // peer certificate cannot be authenticated
  Curl old_tls =
      RunCurl({"--cacert", cert.cert, "--tls-max", "1.1", "-H", auth, Url("https", "localhost", "/config/7")});
  EXPECT_NE(old_tls.exit, 0);
  Curl fetched = RunCurl({"--cacert", cert.cert, "-H", auth, Url("https", "127.0.0.1", "/config/7")});
  EXPECT_EQ(fetched.out, "200");
  Curl refused = RunCurl({"--cacert", cert.cert, Url("https", "localhost", "/config/7")});
  EXPECT_EQ(refused.out, "401");
}

TEST_F(ExposureTest, BadTlsSettingsStopTheStart) {
  const Certificate cert = MakeCertificate(dir_, "server");
  const Certificate other = MakeCertificate(dir_, "other");
  const std::string missing = (dir_ / "missing.pem").string();
  struct Case {
    std::string extra, error;
  };
  const Case cases[] = {
      {"tls_certificate_path = " + cert.cert + "\n",
       "msg=\"configuration error\" err=\"config key \\\"tls_certificate_path\\\" is set without "
       "\\\"tls_private_key_path\\\"\""},
      {"tls_private_key_path = " + cert.key + "\n", "is set without \\\"tls_certificate_path\\\""},
      {"tls_certificate_path = " + missing + "\ntls_private_key_path = " + cert.key + "\n",
       "err=\"loading certificate \\\"" + missing + "\\\""},
      {"tls_certificate_path = " + cert.cert + "\ntls_private_key_path = " + missing + "\n",
       "err=\"loading private key \\\"" + missing + "\\\""},
      {"tls_certificate_path = " + cert.cert + "\ntls_private_key_path = " + other.key + "\n",
       "does not match certificate"},
  };
  for (const Case& c : cases) {
    cfg_.extra = c.extra;
    const std::string error = FailingStart();
    EXPECT_NE(error.find(c.error), std::string::npos) << c.extra << "\n" << error;
  }
}

TEST_F(ExposureTest, ListenAddressServesThatAddressOnly) {
  cfg_.extra = "listen_address = 127.0.0.1\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(svc_->WaitForOutput("msg=\"API Listening\" address=127.0.0.1:" + std::to_string(cfg_.port)));
  EXPECT_TRUE(Connects("127.0.0.1", cfg_.port));
  EXPECT_FALSE(Connects("127.0.0.2", cfg_.port));
  EXPECT_FALSE(Connects("::1", cfg_.port));
  Curl ok = RunCurl({"-H", "Authorization: Bearer " + cfg_.token, Url("http", "127.0.0.1", "/config/1")});
  EXPECT_EQ(ok.out, "500");  // served: client 1 does not exist
}

TEST_F(ExposureTest, ListenAddressOfIPv6LoopbackAndAnAddressThatCannotBeBound) {
  cfg_.extra = "listen_address = ::1\n";
  ASSERT_NO_FATAL_FAILURE(Start("::1"));
  EXPECT_TRUE(svc_->WaitForOutput("msg=\"API Listening\" address=[::1]:" + std::to_string(cfg_.port)));
  EXPECT_TRUE(Connects("::1", cfg_.port));
  EXPECT_FALSE(Connects("127.0.0.1", cfg_.port));
  svc_.reset();

  // Not an address of this host: the server fails as for a port in use.
  cfg_.extra = "listen_address = 192.0.2.1\n";
  EXPECT_NE(FailingStart().find("msg=\"HTTP server error\" err=\"listen tcp 192.0.2.1:"), std::string::npos);
  cfg_.extra = "listen_address = not-an-address\n";
  EXPECT_NE(FailingStart().find("msg=\"HTTP server error\""), std::string::npos);
}

}  // namespace
