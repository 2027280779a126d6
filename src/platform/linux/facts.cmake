# What the Linux build says about its platform (CMakeLists.txt includes this before
# it generates base/build_settings.hpp and janela/app_origin.hpp): "linux" in the
# cloud's version document and download path; speak() offered, as there are speech
# programs to start; WebKitGTK serves a custom scheme only as itself, so the app
# origin is olvio://localhost/; a rename may replace a running program's file; the
# runtime prompt names WebKitGTK.
set(OLVIO_PLATFORM_KEY linux)
set(OLVIO_SPEECH true)
set(OLVIO_APP_SCHEME olvio)
set(OLVIO_APP_HOST localhost)
set(OLVIO_RUNNING_EXE_REPLACEABLE true)
set(OLVIO_RUNTIME_PROMPT "O Olvio precisa do WebKitGTK, que não está instalado ou não funciona neste computador.\\n\\nAbrir a página que explica como instalar?\\n\\n")
