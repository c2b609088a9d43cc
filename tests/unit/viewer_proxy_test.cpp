// The play request's proxy variables (26 host, 27 port, 28 user, 29 password) and the
// window's proxy: host and port make the proxy, user and password its credentials.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "viewer/frame.h"
#include "viewer/proxy_settings.h"
#include "support/viewer_messages.h"

using namespace support;

namespace {

struct ProxyCase {
  const char* what;
  // An empty string in this or one of the next three fields means that its variable is left out of
  // the request altogether.
  const char* host;
  const char* port;
  const char* user;
  const char* password;
  const char* wantHost;  // "" = no proxy
  uint16_t wantPort;
  // The user and the password joined by a colon, as the window keeps them.
  const char* wantAuth;
};
const ProxyCase kCases[] = {
    {"all four", "10.0.0.8", "3128", "bob", "pa:ss", "10.0.0.8", 3128, "bob:pa:ss"},
    {"a name and the highest port", "proxy.example", "65535", "u", "p", "proxy.example", 65535, "u:p"},
    {"no user and no password", "10.0.0.8", "3128", "", "", "10.0.0.8", 3128, ""},
    {"no password", "10.0.0.8", "3128", "bob", "", "10.0.0.8", 3128, ""},
    {"no user", "10.0.0.8", "3128", "", "pw", "10.0.0.8", 3128, ""},
    {"no host", "", "3128", "bob", "pw", "", 0, ""},
    {"port zero", "10.0.0.8", "0", "bob", "pw", "", 0, ""},
    {"port too high", "10.0.0.8", "65536", "bob", "pw", "", 0, ""},
    {"port not decimal", "10.0.0.8", "0x50", "bob", "pw", "", 0, ""},
    {"port with a sign", "10.0.0.8", "+80", "bob", "pw", "", 0, ""},
    {"a user name with a colon", "10.0.0.8", "3128", "b:ob", "pw", "10.0.0.8", 3128, ""},
    {"credentials without a port", "10.0.0.8", "", "bob", "pw", "", 0, ""},
    {"the longest user and password", "h", "1", "uuuuuuuuuuuuuuuuuuuu", "pppppppppppppppppppppppppppppppppppppppp", "h",
     1, "uuuuuuuuuuuuuuuuuuuu:pppppppppppppppppppppppppppppppppppppppp"},
};

TEST(ViewerProxy, HostAndPortMakeTheProxyAndUserAndPasswordItsCredentials) {
  for (const ProxyCase& c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes vars = Var(1, {0});
    for (auto [id, text] : {std::pair{26, c.host}, {27, c.port}, {28, c.user}, {29, c.password}})
      if (*text) {
        const Bytes v = TextVar(static_cast<uint8_t>(id), text);
        vars.insert(vars.end(), v.begin(), v.end());
      }
    const Bytes f = Frame(VTL_PLAY, vars);
    ViewerRequest req{};
    ASSERT_EQ(ParseRxInternalMsg(&req, f.data(), static_cast<int>(f.size())), 0);
    WindowInfo win{};
    strcpy(win.proxyAuth, "old:secret");  // a proxy of an earlier play is forgotten
    TakeProxySettings(win, &req);
    EXPECT_EQ(std::string(win.proxyHost), c.wantHost);
    EXPECT_EQ(win.proxyPort, c.wantPort);
    EXPECT_EQ(std::string(win.proxyAuth), c.wantAuth);
  }
}

TEST(ViewerProxy, ThePasswordIsNeverLogged) {
  ViewerRequest req{};
  strcpy(req.text26, "10.0.0.8");
  strcpy(req.text27, "3128");
  strcpy(req.text28, "bob");
  strcpy(req.text29, "hunter2");
  WindowInfo win{};
  // Console output and all categories are switched on, so a leak in any log category would reach
  // the captured text.
  logSinks = LOG_SINK_CONSOLE;
  logCategories = 0xFFFFFFFFu;
  testing::internal::CaptureStdout();
  TakeProxySettings(win, &req);
  const std::string text = testing::internal::GetCapturedStdout();
  // Both are global, so they go back to 0 before later tests run.
  logSinks = 0;
  logCategories = 0;
  // Proves that something was logged at all; without it the two searches below would also succeed
  // on empty output.
  EXPECT_NE(text.find("credentials set"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("aHVudGVy"), std::string::npos) << "nor its base64";
  // Keeping the password out of the log must not keep it out of the window's credentials.
  EXPECT_EQ(std::string(win.proxyAuth), "bob:hunter2");
}

}  // namespace
