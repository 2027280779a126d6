// Olvio bridge script. Injected into every page before the
// page's own scripts. Before it is registered, the native side replaces the
// speech placeholder below by "true" or "false"; the placeholder word appears
// only once in this file, as a bare boolean expression.
// Only window.OlvioAndroid, window.__olvioUpdate, window.__olvioConnection and
// window.__olvioReload are left behind as globals.
(function () {
  "use strict";

  // A second run in the same page changes nothing.
  if (window.OlvioAndroid) {
    return;
  }

  function post(obj) {
    window.ipc.postMessage(JSON.stringify(obj));
  }

  var bridge = {
    http: function (id, method, path, headers, body) {
      post({ t: "http", id: id, method: method, path: path, headers: headers, body: body });
    },
    notifyCall: function (text) {
      post({ t: "notifyCall", text: text });
    },
    saveFile: function (name, mime, data) {
      post({ t: "saveFile", name: name, mime: mime, data: data });
    },
    setTheme: function (dark) {
      post({ t: "setTheme", dark: !!dark });
    },
    exitApp: function () {
      post({ t: "exit" });
    },
    pageReady: function () {},
    saveFailed: function () {
      post({ t: "saveFailed" });
    }
  };
  window.OlvioAndroid = bridge;

  // The update banner: one at a time; the first stays until it is closed.
  window.__olvioUpdate = function (version, ready) {
    if (document.getElementById("olvio-update")) {
      return;
    }
    var parent = document.body || document.documentElement;
    if (!parent) {
      return;
    }

    var banner = document.createElement("div");
    banner.id = "olvio-update";
    banner.style.cssText =
      "position:fixed;right:16px;bottom:16px;z-index:2147483647;max-width:340px;" +
      "background:#1C1A17;color:#F6F3EE;border-radius:16px;padding:14px 16px;" +
      "box-shadow:0 12px 32px rgba(0,0,0,.35);" +
      "font:14px/1.4 system-ui,sans-serif;" +
      "display:flex;gap:12px;align-items:center";

    var text = document.createElement("div");
    text.style.cssText = "flex:1";
    var heading = document.createElement("div");
    heading.style.cssText = "font-weight:700;font-size:15px";
    heading.textContent = "Nova versão do app";
    text.appendChild(heading);
    // The version is shown as text, never as markup.
    text.appendChild(document.createTextNode(
      "A versão " + version +
      (ready ? " foi instalada e abre ao reiniciar." : " está disponível.")));

    var action = document.createElement("button");
    action.type = "button";
    action.style.cssText =
      "border:none;border-radius:10px;background:#C2410C;color:#fff;" +
      "font-weight:700;padding:9px 14px;cursor:pointer";
    action.textContent = ready ? "Reiniciar" : "Baixar";
    action.addEventListener("click", function () {
      post({ t: ready ? "restart" : "openUpdate" });
      banner.remove();
    });

    var close = document.createElement("button");
    close.type = "button";
    close.setAttribute("aria-label", "Fechar");
    close.style.cssText =
      "border:none;background:none;color:#A8A196;font-size:20px;cursor:pointer";
    close.textContent = "×";
    close.addEventListener("click", function () {
      banner.remove();
    });

    banner.appendChild(text);
    banner.appendChild(action);
    banner.appendChild(close);
    parent.appendChild(banner);
  };

  // The lost-server banner: shown while the client cannot reach the server, taken
  // away by the client once it answers again; nothing in it to press.
  window.__olvioConnection = function (lost) {
    var banner = document.getElementById("olvio-conexao");
    if (!lost) {
      if (banner) {
        banner.remove();
      }
      return;
    }
    var parent = document.body || document.documentElement;
    if (banner || !parent) {
      return;
    }
    banner = document.createElement("div");
    banner.id = "olvio-conexao";
    banner.setAttribute("role", "status");
    banner.style.cssText =
      "position:fixed;top:16px;left:50%;transform:translateX(-50%);z-index:2147483647;" +
      "max-width:calc(100% - 32px);box-sizing:border-box;background:#7C2D12;color:#FFF7ED;" +
      "border-radius:16px;padding:12px 18px;box-shadow:0 12px 32px rgba(0,0,0,.35);" +
      "font:14px/1.4 system-ui,sans-serif;font-weight:600;text-align:center";
    banner.textContent = "Sem conexão com o servidor. Tentando reconectar…";
    parent.appendChild(banner);
  };

  // The server is found at another address: the page starts again from it.
  window.__olvioReload = function () {
    window.location.reload();
  };

  document.addEventListener("DOMContentLoaded", function () {
    post({ t: "loaded" });
  });

  if (SPEAK) {
    bridge.speak = function (text) {
      post({ t: "speak", text: text });
    };
  }

  function linkAddress(link) {
    // An SVG <a> has an animated href; the attribute is enough for blob: addresses.
    if (typeof link.href === "string") {
      return link.href;
    }
    return link.getAttribute("href") || link.getAttribute("xlink:href") || "";
  }

  // Download hook: in-memory (blob:) downloads are saved by the native side.
  document.addEventListener("click", function (event) {
    var start = event.target;
    if (start && start.nodeType !== 1) {
      start = start.parentElement;
    }
    var link = start && typeof start.closest === "function" ? start.closest("a[download]") : null;
    if (!link) {
      return;
    }
    var address = linkAddress(link);
    if (address.indexOf("blob:") !== 0) {
      return;
    }
    event.preventDefault();
    var name = link.getAttribute("download") || "download";

    fetch(address)
      .then(function (response) { return response.blob(); })
      .then(function (blob) {
        var mime = blob.type || "application/octet-stream";
        var reader = new FileReader();
        reader.onloadend = function () {
          bridge.saveFile(name, mime, typeof reader.result === "string" ? reader.result : null);
        };
        try {
          reader.readAsDataURL(blob);
        } catch (error) {
          bridge.saveFile(name, mime, null);
        }
      }, function () {
        post({ t: "saveFailed" });
      });
  }, true);
})();
