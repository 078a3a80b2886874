// No password or token reaches a log line, on any logger, in the console or the file.
#include <gtest/gtest.h>

#include <spdlog/sinks/null_sink.h>

#include <filesystem>

#include "app/core/log_file.h"
#include "app/core/secret_redactor.h"
#include "common/logging.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace tovix::testing {
namespace {

using app::SecretRedactor;
using Json = nlohmann::ordered_json;

const Json SETTINGS = {
    {"proxy_password", "legacy-Pw9"},
    {"proxy_list",
     Json::array(
         {{{"type", "socks5"}, {"host", "10.0.0.1"}, {"port", 1080}, {"username", "u"}, {"password", "listPw#1"}},
          {{"type", "http"}, {"host", "10.0.0.2"}, {"port", 8080}, {"username", "u"}, {"password", ""}}})},
    {"api_pass", "apiSecret77"},
    {"tovixproxy_password", "acctPass!2"},
    {"tovixproxy_jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl"},
    {"tovixproxy_account", "13800000000"},
};

TEST(SecretRedaction, SettingsSecretsAndCredentialShapesAreMasked) {
  SecretRedactor redactor;
  redactor.set_secrets("settings", app::secrets_of(SETTINGS));
  const std::string line =
      redactor.redact("连接 10.0.0.1 用 listPw#1, legacy-Pw9 apiSecret77 acctPass!2 账户 13800000000");
  EXPECT_EQ(line, "连接 10.0.0.1 用 ******, ****** ****** ****** 账户 13800000000");

  // Never registered, but shaped like credentials.
  EXPECT_EQ(redactor.redact("Authorization: Bearer abc.def-123").find("abc.def"), std::string::npos);
  EXPECT_EQ(redactor.redact("token eyJabcdef.eyJxyz.sig0"), "token ******");
  EXPECT_EQ(redactor.redact("socks5://user:hunter2@1.2.3.4:1080"), "socks5://user:******@1.2.3.4:1080");
  EXPECT_EQ(redactor.redact("GET /api?key=K123&num=5"), "GET /api?key=******&num=5");
  EXPECT_EQ(redactor.redact(R"({"password": "plain1", "user": "a"})"), R"({"password": "******", "user": "a"})");
  // Ordinary engine lines pass unchanged.
  EXPECT_EQ(redactor.redact("中继 0 启动: 10.0.0.1:1080 → 127.0.0.1:40001"),
            "中继 0 启动: 10.0.0.1:1080 → 127.0.0.1:40001");
}

TEST(SecretRedaction, SourcesAreReplacedOneAtATimeAndShortValuesKept) {
  SecretRedactor redactor;
  redactor.set_secrets("settings", {"first-secret", "abc"});
  redactor.set_secrets("engine", {"fetched-pass"});
  EXPECT_EQ(redactor.redact("first-secret fetched-pass abc"), "****** ****** abc");
  redactor.set_secrets("engine", {});
  EXPECT_EQ(redactor.redact("first-secret fetched-pass"), "****** fetched-pass");
  // A secret inside a longer one: the longer goes whole.
  redactor.set_secrets("settings", {"pass", "password-long"});
  EXPECT_EQ(redactor.redact("password-long"), "******");
}

TEST(SecretRedaction, LogFileBesideTheSettingsHoldsNoSecret) {
  TempDir dir;
  auto redactor = std::make_shared<SecretRedactor>();
  redactor->set_secrets("settings", app::secrets_of(SETTINGS));
  const std::filesystem::path file = app::start_log_file(dir.path() / "cfg", redactor);
  EXPECT_EQ(file, dir.path() / "cfg" / app::LOG_FILE_NAME);
  {
    LogCapture capture(LOGGER_CLIENT);
    get_logger(LOGGER_ENGINE)->info("中继 0 启动: 10.0.0.1:1080 密码 listPw#1");
    get_logger(LOGGER_CLIENT)->debug("登录 acctPass!2 得到 {}", SETTINGS["tovixproxy_jwt"].get<std::string>());
    get_logger("Shell.Later")->warn("api_pass=apiSecret77");
    // What other sinks (the console, test captures) see is filtered too.
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].text, "登录 ****** 得到 ******");
  }
  get_logger(LOGGER_ENGINE)->flush();
  get_logger(LOGGER_CLIENT)->flush();
  get_logger("Shell.Later")->flush();
  const std::string text = read_text(file);
  EXPECT_NE(text.find("中继 0 启动: 10.0.0.1:1080"), std::string::npos) << text;
  EXPECT_NE(text.find("[Shell.Later]"), std::string::npos) << text;
  for (const char* secret : {"listPw#1", "acctPass!2", "apiSecret77", "eyJhbGci"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  set_log_filter({});
  log_to_sink(std::make_shared<spdlog::sinks::null_sink_mt>());
}

}  // namespace
}  // namespace tovix::testing
