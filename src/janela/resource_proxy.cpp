#include "janela/resource_proxy.hpp"

namespace olvio {

AppResponse fetch_from_server(AppState&, const ServerAddress&, std::string_view) {
  // The HTTPS agent that reaches the server arrives with the TLS trust; until then no
  // server is ever accepted, so this answers what a failed connection would.
  return {502, {}, "agente HTTPS indisponível"};
}

}  // namespace olvio
