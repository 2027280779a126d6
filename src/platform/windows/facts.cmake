# What the Windows build says about its platform (CMakeLists.txt includes this
# before it generates base/build_settings.hpp and janela/app_origin.hpp): "windows"
# in the cloud's version document and download path; no speak(); WebView2 serves
# requests to a host under https, so the app origin is https://olvio.localhost/;
# Windows renames a running program but refuses to replace it, so the previous build
# leaves by a rename, not a link; the runtime prompt names WebView2.
set(OLVIO_PLATFORM_KEY windows)
set(OLVIO_SPEECH false)
set(OLVIO_APP_SCHEME https)
set(OLVIO_APP_HOST olvio.localhost)
set(OLVIO_RUNNING_EXE_REPLACEABLE false)
set(OLVIO_RUNTIME_PROMPT "O Olvio precisa do Microsoft Edge WebView2, que não está instalado neste computador.\\n\\nAbrir a página da Microsoft para instalar?\\n\\n")
