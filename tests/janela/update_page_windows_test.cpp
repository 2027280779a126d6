// The page's "Baixar" on Windows: the manual download is the Windows build's address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_settings.hpp"
#include "janela/ipc.hpp"

namespace olvio {
namespace {

TEST(UpdatePageRequests, OpenUpdateOpensTheWindowsDownload) {
  auto state = std::make_shared<BridgeState>();
  std::vector<std::string> opened;
  IpcServices services;
  services.open_uri = [&](const std::string& uri) { opened.push_back(uri); };
  const auto message = parse_ipc_message(R"({"t":"openUpdate"})");
  ASSERT_TRUE(message);
  dispatch_ipc(state, *message, services);
  EXPECT_EQ(opened, std::vector<std::string>{std::string(CLOUD_BASE_URL) + "/app/garcom/windows"});
}

}  // namespace
}  // namespace olvio
