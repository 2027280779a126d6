"use strict";
// The demonstration restaurant's web application. It uses the client's bridge the
// way a real one would, and tells its server what it saw (POST /api/echo?relato=…),
// so a test reads the outcome from the server's log. A test drives it through
// /comando.json, which it fetches every second: {"n": 1, "acao": "baixar"}, or
// {"n": 2, "acao": "salvar", "arquivos": [{"nome": "x.txt", "tipo": "text/plain",
// "texto": "…"}]} to save files of the test's choosing as a page would, or
// {"n": 3, "acao": "voltar"} to go back in the window's history.
// Each poll the client calls is told to the server as /api/ping?poll=KIND&n=N.
(function () {
  const bridge = window.OlvioAndroid;
  const pending = {};
  let nextId = 1;
  let lastCommand = 0;
  let dark = false;
  const polls = { tick: 0, background: 0 };

  function show(text) {
    const item = document.createElement("li");
    item.textContent = new Date().toLocaleTimeString("pt-BR") + " · " + text;
    const list = document.getElementById("eventos");
    list.insertBefore(item, list.firstChild);
    while (list.children.length > 12) list.removeChild(list.lastChild);
  }

  function http(method, path, body, done) {
    if (!bridge) return;
    const id = nextId++;
    pending[id] = done || null;
    bridge.http(id, method, path, JSON.stringify({ "Content-Type": "application/json" }),
                body === undefined ? null : body);
  }

  function report(what, details) {
    http("POST", "/api/echo?relato=" + encodeURIComponent(what), JSON.stringify(details));
  }

  // Bridge answers without a response, kept to be told later: while the server is
  // away nothing can be reported to it.
  const unanswered = { count: 0, statuses: [], last: null };
  window.__olvioHttpDone = function (id, status, body, error) {
    if (error !== null) {
      unanswered.count += 1;
      if (unanswered.statuses.indexOf(status) < 0) unanswered.statuses.push(status);
      unanswered.last = error;
    }
    const done = pending[id];
    delete pending[id];
    if (done) done(status, body, error);
  };

  function showPolls() {
    document.getElementById("polls").textContent =
      "Atualizações: " + polls.tick + " em primeiro plano, " + polls.background + " em segundo plano";
  }

  function poll(kind) {
    polls[kind] += 1;
    showPolls();
    http("GET", "/api/ping?poll=" + kind + "&n=" + polls[kind]);
  }
  window.__olvioPollTick = function () { poll("tick"); };
  window.__olvioBgPoll = function () { poll("background"); };

  let commandFetches = 0;
  const commandTimer = setInterval(function () {
    if (++commandFetches > 900) clearInterval(commandTimer);  // a quarter of an hour is enough for any test
    http("GET", "/comando.json", undefined, function (status, body) {
      if (status !== 200) return;
      let command;
      try { command = JSON.parse(body); } catch (e) { return; }
      if (!command || typeof command.n !== "number" || command.n <= lastCommand) return;
      lastCommand = command.n;
      run(command);
    });
  }, 1000);

  function download() {
    const text = "mesa;item;valor\n7;Feijoada;59,90\n7;Guaraná;8,00\n";
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([text], { type: "text/csv" }));
    link.download = "relatorio-mesa-7.csv";
    document.body.appendChild(link);
    link.click();  // the client's download hook saves it into the Downloads folder
    link.remove();
    show("relatório enviado para a pasta Downloads");
    return { name: link.download, bytes: text.length };
  }

  // Through the same download hook as the button, one link per file.
  function save(files) {
    const names = [];
    (Array.isArray(files) ? files : []).forEach(function (file) {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(new Blob([String(file.texto)], { type: String(file.tipo) }));
      link.download = String(file.nome);
      document.body.appendChild(link);
      link.click();
      link.remove();
      names.push(link.download);
    });
    show(names.length + " arquivo(s) enviados para salvar");
    return { names: names };
  }

  function notify() {
    bridge && bridge.notifyCall("Mesa 7 chamou o garçom");
    show("chamada da mesa 7 enviada");
    return { focused: document.hasFocus() };
  }

  function setTheme(value) {
    dark = value;
    bridge && bridge.setTheme(dark);
    document.getElementById("tema").textContent = dark ? "Tema claro" : "Tema escuro";
    show(dark ? "tema escuro guardado" : "tema claro guardado");
    return { dark: dark };
  }

  // What a hostile page would try: an address of the app's own scheme without "//",
  // olvio:@HOST:PORT/x, which once reached any host the page named. Reports
  // "opaco-fim" once the image and the fetch have both ended.
  function opaque(command) {
    const address = "olvio:@" + String(command.alvo) + "/x";
    const image = new Promise(function (resolve) {
      const img = new Image();
      img.onload = function () { resolve("carregou"); };
      img.onerror = function () { resolve("falhou"); };
      img.src = address + ".png";
    });
    const fetched = fetch(address, { mode: "no-cors" }).then(
      function () { return "respondeu"; }, function () { return "falhou"; });
    Promise.all([image, fetched]).then(function (outcome) {
      report("opaco-fim", { n: command.n, imagem: outcome[0], fetch: outcome[1] });
    });
    show("endereço opaco " + address + " pedido");
    return { endereco: address };
  }

  function run(command) {
    const actions = {
      baixar: download,
      salvar: function () { return save(command.arquivos); },
      notificar: notify,
      tema: function () { return setTheme(!!command.escuro); },
      contar: function () { return { tick: polls.tick, background: polls.background }; },
      opaco: function () { return opaque(command); },
      falhas: function () { return { count: unanswered.count, statuses: unanswered.statuses, last: unanswered.last }; },
      recarregar: function () {
        setTimeout(function () { window.location.reload(); }, 1000 * Number(command.atraso || 0));
        return { atraso: command.atraso };
      },
      voltar: function () { history.back(); return { historico: history.length }; },
    };
    const action = actions[command.acao];
    if (!action) return;
    const result = action();
    result.n = command.n;
    report(command.acao, result);
  }

  document.getElementById("chamar").addEventListener("click", function () {
    show("a mesa 7 chama em 3 s…");
    setTimeout(notify, 3000);
  });
  document.getElementById("baixar").addEventListener("click", download);
  document.getElementById("tema").addEventListener("click", function () { setTheme(!dark); });
  document.getElementById("sair").addEventListener("click", function () { bridge && bridge.exitApp(); });

  http("GET", "/api/ping", undefined, function (status, body, error) {
    document.getElementById("ping").textContent = error === null ? body + " (HTTP " + status + ")" : "erro: " + error;
    report("http", { status: status, body: body, error: error });
  });
  document.body.dataset.app = "pronto";
})();
