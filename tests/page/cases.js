// Page tests for the loading page and the bridge script, engine-neutral: the WebKitGTK runner and the Chromium runner
// both serve this directory's harness.html together with
//   /inicio.html  the configured loading page (support contact substituted)
//   /bridge.js    the bridge script with its placeholder still in place
// from one origin, and load /harness.html?contact=<expected contact>.
//
// Every case runs in a fresh srcdoc iframe. The document given to the iframe
// starts with a stand-in for the webview layer (a frozen window.ipc that
// records every posted text, and a window.confirm whose answer a case sets),
// then the bridge script with its placeholder replaced, as the native side
// injects it before any script of the page, then the page itself.
//
// The report is plain text, one line per case ("ok N - name" or
// "not ok N - name: detail") and a last line "# done: P passed, F failed".
// It is published three ways: in <pre id="results">, as
// window.__pageTestReport, and POSTed to "report" (the Chromium runner
// listens there; a failed POST is ignored).
"use strict";

(function () {
  var CASE_TIMEOUT_MS = 8000;
  var params = new URLSearchParams(location.search);
  var expectedContact = params.get("contact");
  var cases = [];
  var pageText = "";
  var bridgeText = "";

  function test(name, fn) {
    cases.push({ name: name, fn: fn });
  }

  // ---- assertions --------------------------------------------------------

  function show(value) {
    try {
      var s = JSON.stringify(value);
      return s === undefined ? String(value) : s;
    } catch (error) {
      return String(value);
    }
  }

  function canonical(value) {
    if (Array.isArray(value)) {
      return "[" + value.map(canonical).join(",") + "]";
    }
    if (value !== null && typeof value === "object") {
      return "{" + Object.keys(value).sort().map(function (k) {
        return JSON.stringify(k) + ":" + canonical(value[k]);
      }).join(",") + "}";
    }
    return show(value);
  }

  function fail(what) {
    throw new Error(what);
  }

  function isNode(value) {
    return value !== null && typeof value === "object" && typeof value.nodeType === "number";
  }

  function describe(value) {
    return isNode(value) ? "<" + (value.nodeName || "node").toLowerCase() + (value.id ? "#" + value.id : "") + ">" : show(value);
  }

  // Identity, for elements and objects.
  function same(actual, expected, what) {
    if (actual !== expected) {
      fail(what + ": expected " + describe(expected) + ", got " + describe(actual) + " (not the same object)");
    }
  }

  // Equality of values (JSON-like, keys in any order); elements by identity.
  function eq(actual, expected, what) {
    if (isNode(actual) || isNode(expected)) {
      same(actual, expected, what);
      return;
    }
    if (canonical(actual) !== canonical(expected)) {
      fail(what + ": expected " + show(expected) + ", got " + show(actual));
    }
  }

  function ok(condition, what) {
    if (!condition) {
      fail(what);
    }
  }

  function sleep(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  async function waitFor(condition, what, ms) {
    var deadline = Date.now() + (ms || 3000);
    while (!condition()) {
      if (Date.now() > deadline) {
        fail("timed out waiting for " + what);
      }
      await sleep(10);
    }
  }

  // ---- documents ---------------------------------------------------------

  // Runs in the iframe before anything else: the webview layer's window.ipc
  // (frozen, as on the real webview) and a scripted confirm().
  function stage() {
    var posts = [];
    window.__posts = posts;
    window.__errors = [];
    window.__questions = [];
    window.__confirmAnswer = true;
    Object.defineProperty(window, "ipc", {
      value: Object.freeze({ postMessage: function (text) { posts.push(text); } })
    });
    window.confirm = function (question) {
      window.__questions.push(question);
      return window.__confirmAnswer;
    };
    window.addEventListener("error", function (event) {
      window.__errors.push(String(event.message));
    });
    window.__globalsBefore = null;
    window.__globalsBefore = Object.getOwnPropertyNames(window);
  }

  function scriptTag(code) {
    if (/<\/script|<!--/i.test(code)) {
      fail("script text cannot be inlined (contains </script or <!--)");
    }
    return "<script>" + code + "\n</script>";
  }

  function bridgeWith(speak) {
    return bridgeText.split("SPEAK").join(speak);
  }

  // head: code run after the stand-in and before the bridge;
  // bridgeRuns: how many times the bridge is injected (0, 1, 2).
  function injection(options) {
    var runs = options.bridgeRuns === undefined ? 1 : options.bridgeRuns;
    var out = scriptTag("(" + stage.toString() + ")();" + (options.head || ""));
    for (var i = 0; i < runs; i++) {
      out += scriptTag(bridgeWith(options.speak || "true"));
    }
    return out;
  }

  function loadingPageDoc(options) {
    var at = pageText.indexOf("<head>");
    ok(at >= 0, "the loading page has a <head> tag");
    at += "<head>".length;
    return pageText.slice(0, at) + injection(options || {}) + pageText.slice(at);
  }

  function plainDoc(options) {
    return "<!doctype html><html><head>" + injection(options || {}) +
      "</head><body><p id=\"content\">Página</p>" + (options && options.body || "") +
      "</body></html>";
  }

  function openFrame(html) {
    return new Promise(function (resolve) {
      var frame = document.createElement("iframe");
      frame.addEventListener("load", function onLoad() {
        var d = frame.contentDocument;
        if (d && d.URL === "about:srcdoc" && d.readyState === "complete") {
          frame.removeEventListener("load", onLoad);
          resolve(frame);
        }
      });
      frame.srcdoc = html;
      document.body.appendChild(frame);
    });
  }

  // One open document under test, with helpers.
  function Page(frame) {
    this.frame = frame;
    this.w = frame.contentWindow;
    this.d = frame.contentDocument;
  }
  Page.prototype.$ = function (id) {
    var el = this.d.getElementById(id);
    ok(el, "element #" + id + " exists");
    return el;
  };
  Page.prototype.style = function (el) {
    return this.w.getComputedStyle(typeof el === "string" ? this.$(el) : el);
  };
  Page.prototype.shown = function (el) {
    var node = typeof el === "string" ? this.$(el) : el;
    for (; node && node.nodeType === 1; node = node.parentElement) {
      if (this.w.getComputedStyle(node).display === "none") {
        return false;
      }
    }
    return true;
  };
  Page.prototype.rawPosts = function () {
    return Array.prototype.slice.call(this.w.__posts);
  };
  Page.prototype.posts = function () {
    return this.rawPosts().map(function (text) {
      if (typeof text !== "string") {
        fail("a posted message is not a text: " + show(text));
      }
      return JSON.parse(text);
    });
  };
  Page.prototype.kinds = function () {
    return this.posts().map(function (m) { return m.t; });
  };
  Page.prototype.clear = function () {
    this.w.__posts.length = 0;
  };
  // Runs a script through a new script element, like a page would.
  Page.prototype.runScript = function (code) {
    var s = this.d.createElement("script");
    s.textContent = code;
    this.d.body.appendChild(s);
  };
  Page.prototype.click = function (el) {
    (typeof el === "string" ? this.$(el) : el).click();
  };
  // A click that bubbles and can be cancelled; returns what the page's own
  // listener at the document (bubble phase) saw, then cancels the default
  // action itself so that nothing navigates or downloads.
  Page.prototype.clickAndSee = function (el) {
    var seen = { reached: false, defaultPrevented: null };
    var listener = function (event) {
      seen.reached = true;
      seen.defaultPrevented = event.defaultPrevented;
      event.preventDefault();
    };
    this.d.addEventListener("click", listener, false);
    var event = new this.w.MouseEvent("click", { bubbles: true, cancelable: true, view: this.w });
    (typeof el === "string" ? this.$(el) : el).dispatchEvent(event);
    this.d.removeEventListener("click", listener, false);
    return seen;
  };
  Page.prototype.pressEnter = function (el) {
    var event = new this.w.KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true });
    (typeof el === "string" ? this.$(el) : el).dispatchEvent(event);
  };
  Page.prototype.text = function (id) {
    return this.$(id).textContent;
  };

  async function loadingPage(options) {
    return new Page(await openFrame(loadingPageDoc(options)));
  }

  async function bridgePage(options) {
    return new Page(await openFrame(plainDoc(options)));
  }

  // ---- shared expectations ---------------------------------------------

  var SEARCHING = "Procurando o servidor…";
  var CONNECTING = "Conectando…";
  var QUESTION = "Este computador só entra no servidor em que conectou da primeira vez. " +
    "Esquecer esse servidor e procurar outro? Faça isso só se o servidor do restaurante foi trocado.";

  function supportLine() {
    return "Suporte: " + expectedContact;
  }

  function expectFailState(p, what) {
    eq(p.$("box").className, "box fail", what + ": container class");
    ok(p.shown(p.d.querySelector(".error")), what + ": failure card shown");
    ok(!p.shown(p.d.querySelector(".loading-only")), what + ": loading group hidden");
  }

  function expectLoadingState(p, title, step, what) {
    eq(p.$("box").className, "box loading", what + ": container class");
    ok(!p.shown(p.d.querySelector(".error")), what + ": failure card hidden");
    ok(p.shown(p.d.querySelector(".loading-only")), what + ": loading group shown");
    eq(p.text("title"), title, what + ": title");
    eq(p.text("step"), step, what + ": progress text");
  }

  async function failedPage(options) {
    var p = await loadingPage(options);
    p.w.__olvioFail("Nenhum servidor encontrado.", "192.168.0.3", "1.0.11", true);
    p.clear();
    return p;
  }

  function rgb(r, g, b) {
    return "rgb(" + r + ", " + g + ", " + b + ")";
  }

  // ---- loading page: document ------------------------------------------

  test("page: head (language, charset, viewport, title)", async function () {
    var p = await loadingPage();
    eq(p.d.documentElement.getAttribute("lang"), "pt-BR", "lang");
    var charset = p.d.querySelector("meta[charset]");
    ok(charset, "meta charset present");
    eq(charset.getAttribute("charset").toLowerCase(), "utf-8", "charset");
    ok(/^\s*<!doctype html>\s*<html lang="pt-BR">\s*<head>\s*<meta charset="utf-8">/i.test(pageText),
      "meta charset is the first thing in the head of the file");
    var viewport = p.d.querySelector("meta[name=viewport]");
    ok(viewport, "viewport meta present");
    eq(viewport.getAttribute("content"), "width=device-width,initial-scale=1", "viewport");
    eq(p.d.title, "Olvio", "title");
    eq(p.d.compatMode, "CSS1Compat", "standards mode");
  });

  test("page: self-contained, no external resources", async function () {
    ok(!/\b(src|href|srcset|action|data)\s*=/i.test(pageText), "no src/href/srcset/action attributes in the file");
    ok(!/url\s*\(|@import|https?:|\/\/[a-z]/i.test(pageText.replace(/\/\/ [^\n]*/g, "")), "no url(), @import or web address");
    var p = await loadingPage();
    eq(p.d.querySelectorAll("link, script[src], img, iframe, object, embed").length, 0, "no external elements");
  });

  test("page: support contact substituted at build time", async function () {
    ok(pageText.indexOf("@OLVIO_SUPPORT_CONTACT@") < 0, "placeholder token gone from the configured page");
    ok(expectedContact !== null && expectedContact !== "", "the runner passed the expected contact");
    var p = await loadingPage();
    p.w.__olvioFail("x", null, "1.0.11", false);
    eq(p.text("msg"), "x\n\n" + supportLine(), "message with support line");
  });

  test("page: element tree, ids, classes and texts", async function () {
    var p = await loadingPage();
    var box = p.$("box");
    eq(box.tagName, "DIV", "box tag");
    eq(box.parentElement, p.d.body, "box is a child of body");
    eq(box.className, "box loading", "box classes");
    var groups = Array.prototype.map.call(box.children, function (el) { return el.tagName + "." + el.className; });
    eq(groups, ["DIV.loading-only", "DIV.error"], "box children");
    var loading = box.children[0];
    var card = box.children[1];
    var bell = loading.children[0];
    eq(bell.tagName.toLowerCase(), "svg", "bell is an svg");
    eq(bell.getAttribute("class"), "bell", "bell class");
    eq(bell.getAttribute("aria-hidden"), "true", "bell hidden from assistive technology");
    eq(bell.getAttribute("viewBox"), "0 0 64 64", "bell view box");
    var shapes = Array.prototype.map.call(bell.children, function (el) { return el.tagName.toLowerCase(); });
    eq(shapes, ["path", "rect", "circle"], "bell shapes");
    eq(bell.children[0].getAttribute("d"), "M8 44a24 24 0 0 1 48 0z", "dome path");
    eq(bell.children[0].getAttribute("fill"), "currentColor", "dome fill");
    var bar = bell.children[1];
    eq([bar.getAttribute("x"), bar.getAttribute("y"), bar.getAttribute("width"), bar.getAttribute("height"), bar.getAttribute("rx")],
      ["4", "48", "56", "6", "3"], "base bar geometry");
    eq(bar.getAttribute("fill"), "currentColor", "base bar fill");
    var knob = bell.children[2];
    eq([knob.getAttribute("class"), knob.getAttribute("cx"), knob.getAttribute("cy"), knob.getAttribute("r")],
      ["dot", "32", "14", "4.5"], "knob");
    eq(p.style(knob).fill, rgb(194, 65, 12), "knob filled with the accent");
    eq(p.style(bell).color, rgb(28, 26, 23), "bell colour is --ink");

    eq([loading.children[1].tagName, loading.children[1].id], ["H1", "title"], "title element");
    eq(p.text("title"), "Procurando o servidor…", "title text");
    eq([loading.children[2].tagName, loading.children[2].id, loading.children[2].className], ["DIV", "step", "step"], "step element");
    eq(p.text("step"), "", "step empty");

    var cardTree = Array.prototype.map.call(card.children, function (el) {
      return el.tagName + (el.id ? "#" + el.id : "") + (el.className ? "." + el.className : "");
    });
    eq(cardTree, ["H1", "PRE#msg", "BUTTON#retry.main", "DIV.row", "BUTTON#forget.alt", "SMALL#ver"], "card children");
    eq(card.children[0].textContent, "Servidor indisponível", "card heading");
    eq(p.text("msg"), "", "msg empty");
    eq(p.text("retry"), "Tentar de novo", "retry label");
    var row = card.children[3];
    eq(Array.prototype.map.call(row.children, function (el) { return el.tagName + "#" + el.id; }), ["INPUT#ip", "BUTTON#go"], "row children");
    var ip = p.$("ip");
    eq(ip.type, "text", "ip is a text input");
    eq(ip.value, "", "ip empty");
    eq(ip.getAttribute("placeholder"), "IP do servidor (ex.: 192.168.0.3)", "ip placeholder");
    eq(ip.getAttribute("inputmode"), "decimal", "ip input mode");
    eq(p.text("go"), "Conectar", "go label");
    eq(p.$("go").className, "alt", "go class");
    eq(p.text("forget"), "Conectar a outro servidor", "forget label");
    eq(p.$("forget").style.display, "none", "forget hidden by its inline style");
    eq(p.text("ver"), "", "version empty");
  });

  test("page: initial loading state and its styles", async function () {
    var p = await loadingPage();
    expectLoadingState(p, SEARCHING, "", "initial");
    var bell = p.d.querySelector(".bell");
    var bs = p.style(bell);
    eq(bs.animationName, "swing", "bell swings while loading");
    eq(bs.animationDuration, "1.6s", "swing duration");
    eq(bs.animationIterationCount, "infinite", "swing repeats");
    eq(bs.animationTimingFunction, "ease-in-out", "swing timing");
    eq([bell.getBoundingClientRect().width, bell.getBoundingClientRect().height], [72, 72], "bell size");
    eq(bs.marginBottom, "18px", "space below the bell");
    var boxRect = p.$("box").getBoundingClientRect();
    var bellRect = bell.getBoundingClientRect();
    ok(Math.abs((bellRect.left + bellRect.width / 2) - (boxRect.left + boxRect.width / 2)) < 1, "bell centred horizontally");
    ok(Math.abs((boxRect.left + boxRect.width / 2) - p.w.innerWidth / 2) < 1, "box centred horizontally in the page");
    ok(Math.abs((boxRect.top + boxRect.height / 2) - p.w.innerHeight / 2) < 1, "box centred vertically in the page");
    eq(boxRect.width, 440, "box at most 440 px wide");
    ok(p.$("step").getBoundingClientRect().height >= 21, "empty progress line keeps its height");
    var body = p.style(p.d.body);
    eq(body.fontSize, "15px", "body font size");
    eq(body.lineHeight, "22.5px", "body line height 1.5");
    eq(body.display, "grid", "body is a grid");
    eq(body.paddingTop + " " + body.paddingRight + " " + body.paddingBottom + " " + body.paddingLeft, "24px 24px 24px 24px", "body padding");
    eq(body.marginTop, "0px", "body margin");
    eq(p.style("title").fontSize, "20px", "h1 size");
    eq(p.style("step").fontSize, "14px", "step size");
    eq(p.style("step").color, rgb(111, 106, 98), "step colour --ink2");
  });

  test("page: posts \"ready\" exactly once, as the text {\"t\":\"ready\"}", async function () {
    var p = await loadingPage();
    await sleep(150);
    eq(p.rawPosts(), ["{\"t\":\"ready\"}", "{\"t\":\"loaded\"}"], "posts after load (ready from the page, loaded from the bridge)");
    p.w.__olvioFail("a", "1.2.3.4", "1.0.11", false);
    p.click("retry");
    await sleep(50);
    eq(p.kinds().filter(function (k) { return k === "ready"; }).length, 1, "ready still posted once");
  });

  test("page: functions are properties of window", async function () {
    var p = await loadingPage();
    ["__olvioStep", "__olvioTitle", "__olvioFail", "__olvioTheme", "__olvioUpdate"].forEach(function (name) {
      ok(Object.prototype.hasOwnProperty.call(p.w, name) && typeof p.w[name] === "function", name + " on window");
    });
    var added = Object.getOwnPropertyNames(p.w).filter(function (n) { return p.w.__globalsBefore.indexOf(n) < 0; });
    added.sort();
    eq(added, ["OlvioAndroid", "__olvioConnection", "__olvioFail", "__olvioReload", "__olvioStep", "__olvioTheme",
      "__olvioTitle", "__olvioUpdate"],
      "globals added by bridge and page");
  });

  test("page: light and dark theme colours", async function () {
    var p = await loadingPage();
    function colours() {
      return {
        bg: p.style(p.d.body).backgroundColor,
        ink: p.style(p.d.body).color,
        card: p.style(p.d.querySelector(".error")).backgroundColor,
        line: p.style(p.d.querySelector(".error")).borderTopColor,
        ink2: p.style("msg").color,
        inputBg: p.style("ip").backgroundColor,
        inputInk: p.style("ip").color,
        inputLine: p.style("ip").borderTopColor,
        main: p.style("retry").backgroundColor,
        mainInk: p.style("retry").color,
        alt: p.style("go").backgroundColor,
        altInk: p.style("go").color,
        ver: p.style("ver").color,
        dot: p.style(p.d.querySelector(".bell .dot")).fill
      };
    }
    p.w.__olvioFail("x", null, "1.0.11", true);
    eq(colours(), {
      bg: rgb(246, 243, 238), ink: rgb(28, 26, 23), card: rgb(255, 253, 248), line: rgb(228, 222, 211),
      ink2: rgb(111, 106, 98), inputBg: rgb(246, 243, 238), inputInk: rgb(28, 26, 23), inputLine: rgb(228, 222, 211),
      main: rgb(194, 65, 12), mainInk: rgb(255, 255, 255), alt: rgb(28, 26, 23), altInk: rgb(246, 243, 238),
      ver: rgb(111, 106, 98), dot: rgb(194, 65, 12)
    }, "light colours");
    p.w.__olvioTheme(true);
    ok(p.d.documentElement.classList.contains("dark"), "root has class dark");
    eq(colours(), {
      bg: rgb(22, 20, 18), ink: rgb(243, 238, 230), card: rgb(32, 29, 26), line: rgb(52, 48, 43),
      ink2: rgb(168, 161, 150), inputBg: rgb(22, 20, 18), inputInk: rgb(243, 238, 230), inputLine: rgb(52, 48, 43),
      main: rgb(194, 65, 12), mainInk: rgb(255, 255, 255), alt: rgb(243, 238, 230), altInk: rgb(22, 20, 18),
      ver: rgb(168, 161, 150), dot: rgb(194, 65, 12)
    }, "dark colours");
    p.w.__olvioTheme(false);
    ok(!p.d.documentElement.classList.contains("dark"), "class dark removed");
    eq(colours().bg, rgb(246, 243, 238), "back to light");
    eq(p.$("box").className, "box fail", "theme does not change the state");
  });

  test("page: __olvioTheme takes any value as true or false", async function () {
    var p = await loadingPage();
    var root = p.d.documentElement;
    var truthy = [true, 1, "x", {}, [], -1];
    var falsy = [false, 0, "", null, undefined, NaN];
    truthy.forEach(function (value) {
      p.w.__olvioTheme(false);
      p.w.__olvioTheme(value);
      ok(root.classList.contains("dark"), show(value) + " counts as true");
    });
    falsy.forEach(function (value) {
      p.w.__olvioTheme(true);
      p.w.__olvioTheme(value);
      ok(!root.classList.contains("dark"), show(value) + " counts as false");
    });
    p.w.__olvioTheme(1);
    p.w.__olvioTheme(1);
    eq(root.className, "dark", "the class is added once");
    eq(p.posts().filter(function (m) { return m.t !== "ready" && m.t !== "loaded"; }), [], "nothing posted");
  });

  test("page: __olvioStep and __olvioTitle set plain text in either state", async function () {
    var p = await loadingPage();
    p.w.__olvioStep("Procurando em <b>192.168.0.3</b> & \"mais\"…");
    eq(p.text("step"), "Procurando em <b>192.168.0.3</b> & \"mais\"…", "step text literal");
    eq(p.$("step").children.length, 0, "no markup in step");
    p.w.__olvioTitle("<i>Conectando…</i>");
    eq(p.text("title"), "<i>Conectando…</i>", "title text literal");
    eq(p.$("title").children.length, 0, "no markup in title");
    eq(p.$("box").className, "box loading", "still loading");
    p.w.__olvioFail("m", null, "1.0.11", false);
    p.w.__olvioStep("depois");
    p.w.__olvioTitle("título");
    eq([p.text("step"), p.text("title")], ["depois", "título"], "changed while failed");
    eq(p.$("box").className, "box fail", "still failed");
    var long = "x".repeat(300);
    p.w.__olvioFail("m", null, "1.0.11", false);
    p.click("retry");
    p.w.__olvioStep(long);
    ok(p.$("step").getBoundingClientRect().width <= 440, "a long word is broken inside the box");
  });

  // ---- loading page: failure state ---------------------------------------

  test("fail: shows the card (pinned, last address, version)", async function () {
    var p = await loadingPage();
    p.clear();
    p.w.__olvioFail("Nenhum servidor encontrado.", "192.168.0.3", "1.0.11", true);
    expectFailState(p, "after __olvioFail");
    eq(p.text("msg"), "Nenhum servidor encontrado.\n\n" + supportLine(), "message");
    eq(p.$("ip").value, "192.168.0.3", "field filled with lastIp");
    eq(p.text("ver"), "App 1.0.11", "version line");
    eq(p.$("forget").style.display, "", "forget's inline hiding removed");
    ok(p.shown("forget"), "forget shown");
    ok(p.shown("retry") && p.shown("ip") && p.shown("go") && p.shown("ver"), "retry, field, connect, version shown");
    eq(p.posts(), [], "nothing posted");
    var card = p.style(p.d.querySelector(".error"));
    eq(card.textAlign, "left", "card left-aligned");
    eq(card.borderTopWidth + " " + card.borderTopStyle, "1px solid", "card border");
    eq(card.borderTopLeftRadius, "18px", "card radius");
    eq(card.paddingTop, "20px", "card padding");
    var pre = p.style("msg");
    eq(pre.whiteSpace, "pre-wrap", "pre wraps keeping line breaks");
    eq([pre.fontSize, pre.marginTop, pre.marginBottom, pre.marginLeft], ["15px", "10px", "16px", "0px"], "pre font and margins");
    var ver = p.style("ver");
    eq([ver.display, ver.fontSize, ver.marginTop], ["block", "12px", "14px"], "version line style");
    var retry = p.style("retry");
    eq([retry.height, retry.fontWeight, retry.borderTopLeftRadius, retry.marginBottom], ["44px", "700", "12px", "10px"], "main button");
    eq(p.$("retry").getBoundingClientRect().width, p.$("msg").getBoundingClientRect().width, "main button full width");
    var input = p.style("ip");
    eq([input.height, input.borderTopLeftRadius, input.paddingLeft, input.fontSize], ["44px", "12px", "12px", "15px"], "input");
    eq(p.style(p.d.querySelector(".row")).display, "flex", "row is a flex row");
    var ipRect = p.$("ip").getBoundingClientRect();
    var goRect = p.$("go").getBoundingClientRect();
    eq(Math.round(goRect.left - ipRect.right), 8, "8 px gap in the row");
    eq(Math.round(goRect.right), Math.round(p.$("msg").getBoundingClientRect().right), "field takes the free width");
  });

  test("fail: markup characters are shown literally", async function () {
    var p = await loadingPage();
    var text = "<b>negrito</b> &amp; <img src=x onerror=\"window.__hacked=1\"> \"aspas\" \\ fim";
    p.w.__olvioFail(text, null, "<i>1.0.11</i>", false);
    await sleep(30);
    eq(p.text("msg"), text + "\n\n" + supportLine(), "message literal");
    eq(p.$("msg").children.length, 0, "no elements in msg");
    eq(p.text("ver"), "App <i>1.0.11</i>", "version literal");
    eq(p.$("ver").children.length, 0, "no elements in ver");
    ok(!p.w.__hacked, "no markup was run");
  });

  test("fail: line feeds show as line breaks", async function () {
    var p = await loadingPage();
    p.w.__olvioFail("uma linha", null, "1.0.11", false);
    var oneLine = p.$("msg").getBoundingClientRect().height;
    p.w.__olvioFail("linha 1\nlinha 2\nlinha 3", null, "1.0.11", false);
    eq(p.text("msg"), "linha 1\nlinha 2\nlinha 3\n\n" + supportLine(), "text with line feeds");
    var threeLines = p.$("msg").getBoundingClientRect().height;
    // Two more lines of 1.5 x 15 px; engines round line boxes differently.
    var added = threeLines - oneLine;
    ok(added >= 2 * 21 && added <= 2 * 24, "two more rendered lines (" + added + " px taller)");
    ok(p.$("msg").innerText.split("\n").length >= 5, "rendered text keeps the line breaks");
  });

  test("fail: lastIp null or empty leaves an empty field empty", async function () {
    var p = await loadingPage();
    p.w.__olvioFail("a", null, "1.0.11", false);
    eq(p.$("ip").value, "", "null");
    p.w.__olvioFail("a", "", "1.0.11", false);
    eq(p.$("ip").value, "", "empty text");
    p.w.__olvioFail("a", "10.0.0.7", "1.0.11", false);
    eq(p.$("ip").value, "10.0.0.7", "then filled from lastIp");
  });

  test("fail: a field already holding text is left alone", async function () {
    var p = await loadingPage();
    p.w.__olvioFail("a", null, "1.0.11", false);
    p.$("ip").value = "10.1.1.1";
    p.w.__olvioFail("b", "192.168.0.3", "1.0.11", false);
    eq(p.$("ip").value, "10.1.1.1", "typed address kept");
    eq(p.text("msg"), "b\n\n" + supportLine(), "card refreshed in place");
  });

  test("fail: pinned false after true hides the forget button", async function () {
    var p = await loadingPage();
    p.w.__olvioFail("a", null, "1.0.11", true);
    ok(p.shown("forget"), "shown when pinned");
    p.w.__olvioFail("b", null, "1.0.12", false);
    ok(!p.shown("forget"), "hidden when not pinned");
    eq(p.text("ver"), "App 1.0.12", "version refreshed");
    expectFailState(p, "second call");
    p.w.__olvioFail("c", null, "1.0.12", true);
    ok(p.shown("forget"), "shown again");
  });

  test("retry: back to loading, title reset, progress emptied, posts \"retry\"", async function () {
    var p = await failedPage();
    p.w.__olvioTitle("outro título");
    p.w.__olvioStep("algum passo");
    p.click("retry");
    expectLoadingState(p, SEARCHING, "", "after retry");
    eq(p.rawPosts(), ["{\"t\":\"retry\"}"], "posts");
    eq(p.style(p.d.querySelector(".bell")).animationName, "swing", "bell swings again");
  });

  test("manual: a valid address via \"Conectar\"", async function () {
    var p = await failedPage();
    p.$("ip").value = "10.0.0.5";
    p.click("go");
    expectLoadingState(p, CONNECTING, "10.0.0.5", "after connect");
    eq(p.posts(), [{ t: "manual", ip: "10.0.0.5" }], "posts");
    eq(p.rawPosts(), ["{\"t\":\"manual\",\"ip\":\"10.0.0.5\"}"], "posted text");
  });

  test("manual: the Enter key in the field", async function () {
    var p = await failedPage();
    p.$("ip").value = "192.168.1.20";
    p.pressEnter("ip");
    expectLoadingState(p, CONNECTING, "192.168.1.20", "after Enter");
    eq(p.posts(), [{ t: "manual", ip: "192.168.1.20" }], "posts");
  });

  test("manual: surrounding white space is removed before the check and the post", async function () {
    var p = await failedPage();
    p.$("ip").value = " 192.168.0.3 ";
    p.click("go");
    eq(p.posts(), [{ t: "manual", ip: "192.168.0.3" }], "space on each side");
    eq(p.text("step"), "192.168.0.3", "progress shows the trimmed address");
    p.w.__olvioFail("a", null, "1.0.11", false);
    p.clear();
    p.$("ip").value = "\t10.0.0.1\n";
    p.pressEnter("ip");
    eq(p.posts(), [{ t: "manual", ip: "10.0.0.1" }], "tab and line feed");
  });

  test("manual: leading zeros pass the page's check; the failure comes back and the field keeps the text", async function () {
    var p = await failedPage();
    p.$("ip").value = "192.168.01.3";
    p.click("go");
    eq(p.posts(), [{ t: "manual", ip: "192.168.01.3" }], "posted");
    expectLoadingState(p, CONNECTING, "192.168.01.3", "after connect");
    // The native side answers with report_failure("IP inválido.").
    p.w.__olvioFail("IP inválido.", "192.168.0.3", "1.0.11", true);
    expectFailState(p, "after IP inválido.");
    eq(p.$("ip").value, "192.168.01.3", "field keeps the typed text");
    eq(p.text("msg"), "IP inválido.\n\n" + supportLine(), "message");
    p.clear();
    p.$("ip").value = "192.168.000.003";
    p.click("go");
    eq(p.posts(), [{ t: "manual", ip: "192.168.000.003" }], "192.168.000.003 posted");
  });

  test("manual: boundary addresses pass (0.0.0.0, 255.255.255.255)", async function () {
    var p = await failedPage();
    ["0.0.0.0", "255.255.255.255"].forEach(function (address) {
      p.w.__olvioFail("a", null, "1.0.11", false);
      p.clear();
      p.$("ip").value = address;
      p.click("go");
      eq(p.posts(), [{ t: "manual", ip: address }], address);
    });
  });

  [
    ["a group above 255", "10.0.0.256"],
    ["three groups", "10.0.0"],
    ["five groups", "1.2.3.4.5"],
    ["a trailing dot", "192.168.0.3."],
    ["letters", "a.b.c.d"],
    ["a letter in a group", "192.168.0.x"],
    ["a group of four digits", "1234.1.1.1"],
    ["a sign", "+1.2.3.4"],
    ["inner white space", "192.168. 0.3"],
    ["an empty field", ""],
    ["only spaces", "   "],
    ["a port", "192.168.0.3:443"],
    ["non-ASCII digits", "١٩٢.١.١.١"]
  ].forEach(function (bad) {
    test("manual: rejected, " + bad[0] + " (" + show(bad[1]) + "): nothing posted, focus on the field", async function () {
      var p = await failedPage();
      var before = p.text("msg");
      p.$("ip").value = bad[1];
      p.$("retry").focus();
      eq(p.d.activeElement, p.$("retry"), "focus elsewhere before");
      p.click("go");
      eq(p.d.activeElement, p.$("ip"), "focus back on the field (button)");
      p.$("retry").focus();
      p.pressEnter("ip");
      eq(p.d.activeElement, p.$("ip"), "focus back on the field (Enter)");
      await sleep(20);
      eq(p.posts(), [], "nothing posted");
      expectFailState(p, "still failed");
      eq(p.text("msg"), before, "card unchanged");
      eq(p.$("ip").value, bad[1], "field keeps the text");
    });
  });

  test("forget: confirmed, back to loading and posts \"forget\"", async function () {
    var p = await failedPage();
    p.w.__olvioTitle("outro título");
    p.w.__olvioStep("algum passo");
    p.w.__confirmAnswer = true;
    p.click("forget");
    eq(p.w.__questions, [QUESTION], "the confirmation question");
    expectLoadingState(p, SEARCHING, "", "after forget");
    eq(p.rawPosts(), ["{\"t\":\"forget\"}"], "posts");
  });

  test("forget: cancelled, nothing happens", async function () {
    var p = await failedPage();
    p.w.__confirmAnswer = false;
    var before = p.$("box").innerHTML;
    p.click("forget");
    eq(p.w.__questions, [QUESTION], "the question was asked");
    await sleep(20);
    eq(p.posts(), [], "nothing posted");
    expectFailState(p, "after cancel");
    eq(p.$("box").innerHTML, before, "card unchanged");
  });

  // ---- bridge script -------------------------------------------------------

  test("bridge: placeholder is one bare token; both replacements are valid scripts", async function () {
    eq(bridgeText.split("SPEAK").length - 1, 1, "occurrences of the placeholder");
    ok(/\bif\s*\(\s*SPEAK\s*\)/.test(bridgeText), "used as a boolean expression");
    ["true", "false"].forEach(function (value) {
      try {
        new Function(bridgeWith(value));
      } catch (error) {
        fail("replaced by " + value + ": " + error);
      }
    });
  });

  test("bridge: OlvioAndroid methods post their messages", async function () {
    var p = await bridgePage();
    await sleep(20);
    p.clear();
    var a = p.w.OlvioAndroid;
    a.http(7, "POST", "/api/pedidos?x=1", { "Content-Type": "application/json" }, "{\"a\":\"ç\"}");
    a.notifyCall("Mesa 4 chamando");
    a.saveFile("nota.pdf", "application/pdf", "data:application/pdf;base64,AA==");
    a.exitApp();
    eq(a.pageReady(), undefined, "pageReady returns nothing");
    a.saveFailed();
    eq(p.posts(), [
      { t: "http", id: 7, method: "POST", path: "/api/pedidos?x=1", headers: { "Content-Type": "application/json" }, body: "{\"a\":\"ç\"}" },
      { t: "notifyCall", text: "Mesa 4 chamando" },
      { t: "saveFile", name: "nota.pdf", mime: "application/pdf", data: "data:application/pdf;base64,AA==" },
      { t: "exit" },
      { t: "saveFailed" }
    ], "posts (pageReady posts nothing)");
    eq(p.rawPosts()[3], "{\"t\":\"exit\"}", "exit text");
    p.clear();
    a.http("abc", "GET", "/", null, null);
    eq(p.posts(), [{ t: "http", id: "abc", method: "GET", path: "/", headers: null, body: null }], "arguments unchanged");
  });

  test("bridge: setTheme converts its argument to a boolean", async function () {
    var p = await bridgePage();
    await sleep(20);
    var values = [true, 1, "x", {}, [], -1, false, 0, "", null, undefined, NaN];
    var expected = [true, true, true, true, true, true, false, false, false, false, false, false];
    values.forEach(function (value, i) {
      p.clear();
      p.w.OlvioAndroid.setTheme(value);
      eq(p.rawPosts(), ["{\"t\":\"setTheme\",\"dark\":" + expected[i] + "}"], "setTheme(" + show(value) + ")");
    });
    p.clear();
    p.w.OlvioAndroid.setTheme();
    eq(p.posts(), [{ t: "setTheme", dark: false }], "setTheme()");
  });

  test("bridge: \"loaded\" posted once, at DOMContentLoaded", async function () {
    var p = await bridgePage({ body: "<script>window.__postsBeforeLoaded = window.__posts.length;</" + "script>" });
    await sleep(100);
    eq(p.w.__postsBeforeLoaded, 0, "nothing posted while the document is parsed");
    eq(p.rawPosts(), ["{\"t\":\"loaded\"}"], "posts after load");
  });

  test("bridge: only OlvioAndroid and the banner and reload functions become globals", async function () {
    var globals = ["OlvioAndroid", "__olvioConnection", "__olvioReload", "__olvioUpdate"];
    var p = await bridgePage();
    var added = Object.getOwnPropertyNames(p.w).filter(function (n) { return p.w.__globalsBefore.indexOf(n) < 0; });
    added.sort();
    eq(added, globals, "new globals");
    var p2 = await bridgePage({ speak: "false" });
    added = Object.getOwnPropertyNames(p2.w).filter(function (n) { return p2.w.__globalsBefore.indexOf(n) < 0; });
    eq(added.sort(), globals, "new globals (placeholder false)");
  });

  // ---- lost-server banner -------------------------------------------------

  test("connection: the banner at the top while lost, one at a time, gone when back", async function () {
    var p = await bridgePage();
    await sleep(20);
    p.clear();
    p.w.__olvioUpdate("1.0.12", false);
    p.w.__olvioConnection(true);
    p.w.__olvioConnection(true);
    var all = p.d.querySelectorAll("#olvio-conexao");
    eq(all.length, 1, "one banner");
    var b = all[0];
    eq(b.textContent, "Sem conexão com o servidor. Tentando reconectar…", "text");
    eq(b.querySelectorAll("button").length, 0, "no buttons");
    var s = p.style(b);
    eq([s.position, s.top, s.zIndex], ["fixed", "16px", "2147483647"], "fixed at the top, above everything");
    ok(p.d.getElementById("olvio-update"), "the update banner beside it");
    eq(p.posts(), [], "nothing posted");
    p.w.__olvioConnection(false);
    eq(p.d.getElementById("olvio-conexao"), null, "gone when the server is back");
    ok(p.d.getElementById("olvio-update"), "the update banner stays");
    p.w.__olvioConnection(false);
    eq(p.d.getElementById("olvio-conexao"), null, "taking it away twice is harmless");
  });

  test("bridge: speak absent when the placeholder becomes false", async function () {
    var p = await bridgePage({ speak: "false" });
    ok(!("speak" in p.w.OlvioAndroid), "no speak method");
    eq(Object.keys(p.w.OlvioAndroid).sort(),
      ["exitApp", "http", "notifyCall", "pageReady", "saveFailed", "saveFile", "setTheme"], "methods");
  });

  test("bridge: speak present when the placeholder becomes true", async function () {
    var p = await bridgePage({ speak: "true" });
    await sleep(20);
    p.clear();
    eq(typeof p.w.OlvioAndroid.speak, "function", "speak method");
    p.w.OlvioAndroid.speak("Pedido pronto, mesa 3");
    eq(p.posts(), [{ t: "speak", text: "Pedido pronto, mesa 3" }], "posts");
  });

  test("bridge: a second run in the same page changes nothing", async function () {
    // Twice before the page's scripts (no second "loaded" listener) ...
    var p = await bridgePage({ bridgeRuns: 2 });
    await sleep(100);
    eq(p.rawPosts(), ["{\"t\":\"loaded\"}"], "one loaded");
    var bridge = p.w.OlvioAndroid;
    var update = p.w.__olvioUpdate;
    // ... and once more later, as a page script.
    p.runScript(bridgeWith("true"));
    same(p.w.OlvioAndroid, bridge, "same bridge object");
    same(p.w.__olvioUpdate, update, "same banner function");
    var blob = new p.w.Blob(["abc"], { type: "text/plain" });
    var a = p.d.createElement("a");
    a.href = p.w.URL.createObjectURL(blob);
    a.download = "x.txt";
    a.textContent = "baixar";
    p.d.body.appendChild(a);
    p.clear();
    p.clickAndSee(a);
    await waitFor(function () { return p.rawPosts().length > 0; }, "the saveFile post");
    await sleep(150);
    eq(p.kinds(), ["saveFile"], "one save for one click");
  });

  test("bridge: an existing OlvioAndroid makes the script do nothing at all", async function () {
    var p = await bridgePage({ head: "window.OlvioAndroid = window.__marker = { marker: 1 };" });
    await sleep(100);
    same(p.w.OlvioAndroid, p.w.__marker, "bridge object untouched");
    eq(p.w.OlvioAndroid, { marker: 1 }, "bridge object unchanged");
    eq(typeof p.w.__olvioUpdate, "undefined", "no banner function");
    eq(p.posts(), [], "no loaded");
    var blob = new p.w.Blob(["abc"], { type: "text/plain" });
    var a = p.d.createElement("a");
    a.href = p.w.URL.createObjectURL(blob);
    a.download = "x.txt";
    p.d.body.appendChild(a);
    var seen = p.clickAndSee(a);
    eq(seen.defaultPrevented, false, "no download hook");
  });

  // ---- update banner ------------------------------------------------------

  function banner(p) {
    return p.d.getElementById("olvio-update");
  }

  test("update: banner when ready, its content and look", async function () {
    var p = await bridgePage();
    await sleep(20);
    p.clear();
    p.w.__olvioUpdate("1.0.12", true);
    var b = banner(p);
    ok(b, "banner exists");
    eq(b.parentElement, p.d.body, "appended to body");
    eq(p.d.body.lastElementChild, b, "at the end of the body");
    eq(b.children.length, 3, "three children");
    var text = b.children[0], action = b.children[1], close = b.children[2];
    eq(text.textContent, "Nova versão do appA versão 1.0.12 foi instalada e abre ao reiniciar.", "text block");
    eq(text.children.length, 1, "one element (the bold line) in the text block");
    eq(text.children[0].textContent, "Nova versão do app", "bold line");
    eq(action.tagName, "BUTTON", "action is a button");
    eq(action.textContent, "Reiniciar", "action label");
    eq(close.tagName, "BUTTON", "close is a button");
    eq(close.textContent, "×", "close label");
    eq(close.getAttribute("aria-label"), "Fechar", "close accessible label");

    var s = p.style(b);
    eq([s.position, s.right, s.bottom, s.zIndex, s.maxWidth], ["fixed", "16px", "16px", "2147483647", "340px"], "placement");
    eq([s.backgroundColor, s.color, s.borderTopLeftRadius], [rgb(28, 26, 23), rgb(246, 243, 238), "16px"], "colours and radius");
    eq([s.paddingTop, s.paddingRight, s.paddingBottom, s.paddingLeft], ["14px", "16px", "14px", "16px"], "padding");
    ok(/rgba\(0, 0, 0, 0\.35\)/.test(s.boxShadow) && /0px 12px 32px/.test(s.boxShadow), "shadow: " + s.boxShadow);
    eq([s.fontSize, s.lineHeight], ["14px", "19.6px"], "font size and line height");
    ok(/^system-ui,\s*sans-serif$/.test(s.fontFamily), "font family: " + s.fontFamily);
    eq([s.display, s.columnGap, s.alignItems], ["flex", "12px", "center"], "flex row");
    eq(p.style(text).flexGrow, "1", "text block takes the free width");
    var h = p.style(text.children[0]);
    eq([h.fontWeight, h.fontSize, h.display], ["700", "15px", "block"], "bold line on its own line");
    var as = p.style(action);
    eq([as.borderTopStyle, as.borderTopLeftRadius, as.backgroundColor, as.color, as.fontWeight, as.cursor],
      ["none", "10px", rgb(194, 65, 12), rgb(255, 255, 255), "700", "pointer"], "action button look");
    eq([as.paddingTop, as.paddingRight, as.paddingBottom, as.paddingLeft], ["9px", "14px", "9px", "14px"], "action button padding");
    var cs = p.style(close);
    eq([cs.borderTopStyle, cs.backgroundColor, cs.color, cs.fontSize, cs.cursor],
      ["none", "rgba(0, 0, 0, 0)", rgb(168, 161, 150), "20px", "pointer"], "close button look");
    var r = b.getBoundingClientRect();
    eq([Math.round(p.w.innerWidth - r.right), Math.round(p.w.innerHeight - r.bottom)], [16, 16], "bottom right corner");
    // max-width applies to the content box unless the page makes every box border-box.
    ok(r.width <= 340 + (s.boxSizing === "border-box" ? 0 : 32), "at most 340 px wide (" + r.width + ")");
    eq(p.posts(), [], "nothing posted by showing it");
  });

  test("update: banner when not ready", async function () {
    var p = await bridgePage();
    p.w.__olvioUpdate("2.0.0", false);
    var b = banner(p);
    ok(b, "banner exists");
    eq(b.children[0].textContent, "Nova versão do appA versão 2.0.0 está disponível.", "text block");
    eq(b.children[1].textContent, "Baixar", "action label");
  });

  test("update: \"Reiniciar\" posts \"restart\" and removes the banner", async function () {
    var p = await bridgePage();
    await sleep(20);
    p.clear();
    p.w.__olvioUpdate("1.0.12", true);
    p.click(banner(p).children[1]);
    eq(p.rawPosts(), ["{\"t\":\"restart\"}"], "posts");
    eq(banner(p), null, "banner removed");
  });

  test("update: \"Baixar\" posts \"openUpdate\" and removes the banner", async function () {
    var p = await bridgePage();
    await sleep(20);
    p.clear();
    p.w.__olvioUpdate("1.0.12", false);
    p.click(banner(p).children[1]);
    eq(p.rawPosts(), ["{\"t\":\"openUpdate\"}"], "posts");
    eq(banner(p), null, "banner removed");
  });

  test("update: close removes the banner and posts nothing; a later call shows it again", async function () {
    var p = await bridgePage();
    await sleep(20);
    p.clear();
    p.w.__olvioUpdate("1.0.12", true);
    p.click(banner(p).children[2]);
    eq(banner(p), null, "banner removed");
    eq(p.posts(), [], "nothing posted");
    p.w.__olvioUpdate("1.0.13", false);
    ok(banner(p), "a new banner after closing");
    eq(banner(p).children[1].textContent, "Baixar", "with the new flag");
  });

  test("update: a second call keeps the first banner unchanged", async function () {
    var p = await bridgePage();
    p.w.__olvioUpdate("1.0.12", true);
    var first = banner(p);
    var html = first.outerHTML;
    p.w.__olvioUpdate("9.9.9", false);
    eq(p.d.querySelectorAll("#olvio-update").length, 1, "one banner");
    eq(banner(p), first, "same element");
    eq(first.outerHTML, html, "unchanged");
  });

  test("update: the version is shown as text, never markup", async function () {
    var p = await bridgePage();
    var version = "<b>&amp;\"\\\n<img src=x onerror=\"window.__hacked=1\">";
    p.w.__olvioUpdate(version, false);
    await sleep(30);
    var text = banner(p).children[0];
    eq(text.textContent, "Nova versão do appA versão " + version + " está disponível.", "text literal");
    eq(text.children.length, 1, "no element besides the bold line");
    eq(p.d.querySelectorAll("#olvio-update b, #olvio-update img").length, 0, "no markup in the banner");
    ok(!p.w.__hacked, "no markup was run");
  });

  test("update: also works on the loading page", async function () {
    var p = await loadingPage();
    p.w.__olvioUpdate("1.0.12", true);
    ok(banner(p) && banner(p).parentElement === p.d.body, "banner in the loading page's body");
  });

  // ---- download hook --------------------------------------------------------

  function blobLink(p, parts, type, download) {
    var blob = new p.w.Blob(parts, type === undefined ? {} : { type: type });
    var a = p.d.createElement("a");
    a.href = p.w.URL.createObjectURL(blob);
    if (download !== undefined) {
      a.setAttribute("download", download);
    }
    var span = p.d.createElement("span");
    span.textContent = "Baixar relatório";
    a.appendChild(span);
    p.d.body.appendChild(a);
    return a;
  }

  async function savedAfterClick(p, target) {
    p.clear();
    var seen = p.clickAndSee(target);
    await waitFor(function () { return p.rawPosts().length > 0; }, "a post after the click");
    await sleep(50);
    return { seen: seen, posts: p.posts() };
  }

  test("download: a blob link is saved through saveFile and its default action cancelled", async function () {
    var p = await bridgePage();
    var a = blobLink(p, ["hello Olvio"], "text/plain", "nota.txt");
    var r = await savedAfterClick(p, a.firstChild);
    ok(r.seen.reached, "the click went on to the page's own listeners");
    eq(r.seen.defaultPrevented, true, "default action cancelled before the page's listeners");
    eq(r.posts, [{ t: "saveFile", name: "nota.txt", mime: "text/plain", data: "data:text/plain;base64,aGVsbG8gT2x2aW8=" }], "posts");
  });

  test("download: the hook runs before the page's own handlers, even one that stops propagation", async function () {
    var p = await bridgePage();
    var a = blobLink(p, ["antes"], "text/plain", "a.txt");
    var seenAtBody = null;
    p.d.body.addEventListener("click", function (event) {
      seenAtBody = event.defaultPrevented;
      event.stopPropagation();
      event.preventDefault();
    }, true);
    p.clear();
    a.firstChild.dispatchEvent(new p.w.MouseEvent("click", { bubbles: true, cancelable: true, view: p.w }));
    eq(seenAtBody, true, "already cancelled when the page's capture handler on body runs");
    await waitFor(function () { return p.rawPosts().length > 0; }, "the saveFile post");
    eq(p.kinds(), ["saveFile"], "saved");
  });

  test("download: binary content, typeless blob, empty download attribute", async function () {
    var p = await bridgePage();
    var a = blobLink(p, [new p.w.Uint8Array([0, 255, 1, 2, 128])], undefined, "");
    var r = await savedAfterClick(p, a);
    eq(r.seen.defaultPrevented, true, "default action cancelled");
    eq(r.posts.length, 1, "one post");
    var m = r.posts[0];
    eq([m.t, m.name, m.mime], ["saveFile", "download", "application/octet-stream"], "name and type defaults");
    ok(typeof m.data === "string" && /^data:[^,]*;base64,AP8BAoA=$/.test(m.data), "data URL: " + show(m.data));
  });

  test("download: nearest a[download] ancestor, SVG and nested targets", async function () {
    var p = await bridgePage();
    var a = blobLink(p, ["x"], "image/svg+xml", "desenho.svg");
    var inner = p.d.createElement("b");
    inner.textContent = "aqui";
    a.firstChild.appendChild(inner);
    var r = await savedAfterClick(p, inner.firstChild);
    eq([r.posts[0].t, r.posts[0].name, r.posts[0].mime], ["saveFile", "desenho.svg", "image/svg+xml"], "saved from a text node two levels down");
    var svg = p.d.createElementNS("http://www.w3.org/2000/svg", "svg");
    var circle = p.d.createElementNS("http://www.w3.org/2000/svg", "circle");
    circle.setAttribute("r", "5");
    svg.appendChild(circle);
    a.appendChild(svg);
    r = await savedAfterClick(p, circle);
    eq([r.posts.length, r.posts[0].t, r.posts[0].name], [1, "saveFile", "desenho.svg"], "saved from an SVG shape inside the link");
  });

  test("download: an ordinary web link with download is not touched", async function () {
    var p = await bridgePage();
    await sleep(20);
    var a = p.d.createElement("a");
    a.href = "http://127.0.0.1:9/arquivo.pdf";
    a.setAttribute("download", "arquivo.pdf");
    a.textContent = "pdf";
    p.d.body.appendChild(a);
    p.clear();
    var seen = p.clickAndSee(a);
    await sleep(100);
    eq(seen.defaultPrevented, false, "default action left alone");
    eq(p.posts(), [], "nothing posted");
  });

  test("download: a blob link without download attribute is not touched", async function () {
    var p = await bridgePage();
    await sleep(20);
    var a = blobLink(p, ["x"], "text/plain", undefined);
    p.clear();
    var seen = p.clickAndSee(a);
    await sleep(100);
    eq(seen.defaultPrevented, false, "default action left alone");
    eq(p.posts(), [], "nothing posted");
    var plain = p.clickAndSee(p.$("content"));
    eq(plain.defaultPrevented, false, "a click outside links is left alone");
  });

  test("download: a blob that cannot be fetched posts \"saveFailed\"", async function () {
    var p = await bridgePage();
    var a = blobLink(p, ["gone"], "text/plain", "x.txt");
    p.w.URL.revokeObjectURL(a.href);
    var r = await savedAfterClick(p, a);
    eq(r.seen.defaultPrevented, true, "default action cancelled");
    eq(r.posts, [{ t: "saveFailed" }], "posts");
  });

  // ---- runner ----------------------------------------------------------------

  function withTimeout(promise, ms) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error("case timed out after " + ms + " ms")); }, ms);
      promise.then(function (v) { clearTimeout(timer); resolve(v); },
        function (e) { clearTimeout(timer); reject(e); });
    });
  }

  function publish(lines) {
    var text = lines.join("\n") + "\n";
    document.getElementById("results").textContent = text;
    window.__pageTestReport = text;
    try {
      fetch("report", { method: "POST", body: text, headers: { "Content-Type": "text/plain; charset=utf-8" } })
        .catch(function () {});
    } catch (error) {
      // Not every runner listens for the report.
    }
  }

  async function main() {
    var lines = [];
    var passed = 0;
    var failed = 0;
    try {
      pageText = await (await fetch("inicio.html")).text();
      bridgeText = await (await fetch("bridge.js")).text();
      ok(pageText.length > 0 && bridgeText.length > 0, "page and bridge loaded");
    } catch (error) {
      publish(["not ok 0 - load inicio.html and bridge.js: " + error, "# done: 0 passed, 1 failed"]);
      return;
    }
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i];
      var errors = [];
      try {
        await withTimeout(Promise.resolve().then(c.fn), CASE_TIMEOUT_MS);
        Array.prototype.forEach.call(document.querySelectorAll("iframe"), function (f) {
          if (f.contentWindow && f.contentWindow.__errors) {
            errors = errors.concat(f.contentWindow.__errors);
          }
        });
        if (errors.length) {
          fail("script errors in the page: " + errors.join(" | "));
        }
        passed++;
        lines.push("ok " + (i + 1) + " - " + c.name);
      } catch (error) {
        failed++;
        lines.push("not ok " + (i + 1) + " - " + c.name + ": " + String(error && error.message || error).replace(/\n/g, "\\n"));
      }
      Array.prototype.forEach.call(document.querySelectorAll("iframe"), function (f) { f.remove(); });
      document.getElementById("results").textContent = lines.join("\n");
    }
    lines.push("# done: " + passed + " passed, " + failed + " failed");
    publish(lines);
  }

  window.addEventListener("load", function () {
    main().catch(function (error) {
      publish(["not ok 0 - harness: " + error, "# done: 0 passed, 1 failed"]);
    });
  });
})();
