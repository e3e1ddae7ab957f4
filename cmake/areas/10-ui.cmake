# The web front-end (ui/): built with Vite into ${CMAKE_BINARY_DIR}/ui-dist,
# which the desktop shell embeds. The Node packages come from ui/package-lock.json
# (installed by scripts/deps, or here when missing), so the build itself needs
# no network and gives the same files for the same sources.
if(SORVALEN_DESKTOP)
  find_program(SORVALEN_NPM npm REQUIRED)

  set(SORVALEN_UI_SOURCE_DIR ${CMAKE_SOURCE_DIR}/ui)
  set(SORVALEN_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
  set(SORVALEN_UI_DIST ${SORVALEN_UI_DIST} CACHE INTERNAL "The built front-end (index.html at its root)")
  set(SORVALEN_UI_STAMP ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  set(SORVALEN_UI_MODULES_STAMP ${SORVALEN_UI_SOURCE_DIR}/node_modules/.package-lock.json)

  file(GLOB_RECURSE SORVALEN_UI_SOURCES CONFIGURE_DEPENDS
    ${SORVALEN_UI_SOURCE_DIR}/src/*
    ${SORVALEN_UI_SOURCE_DIR}/public/*)
  set(SORVALEN_UI_CONFIG
    ${SORVALEN_UI_SOURCE_DIR}/index.html
    ${SORVALEN_UI_SOURCE_DIR}/package.json
    ${SORVALEN_UI_SOURCE_DIR}/tsconfig.json
    ${SORVALEN_UI_SOURCE_DIR}/vite.config.ts)

  # npm ci writes node_modules/.package-lock.json; it runs only when the packages
  # installed are older than the lock (scripts/deps has usually installed them).
  add_custom_command(OUTPUT ${SORVALEN_UI_MODULES_STAMP}
    COMMAND sh -c "test node_modules/.package-lock.json -nt package-lock.json || ${SORVALEN_NPM} ci --no-audit --no-fund --prefer-offline --loglevel=error"
    WORKING_DIRECTORY ${SORVALEN_UI_SOURCE_DIR}
    DEPENDS ${SORVALEN_UI_SOURCE_DIR}/package-lock.json
    COMMENT "Installing the front-end's Node packages from the lock file"
    VERBATIM)

  add_custom_command(OUTPUT ${SORVALEN_UI_STAMP}
    COMMAND ${SORVALEN_NPM} run --silent build -- --outDir ${SORVALEN_UI_DIST} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${SORVALEN_UI_STAMP}
    WORKING_DIRECTORY ${SORVALEN_UI_SOURCE_DIR}
    DEPENDS ${SORVALEN_UI_SOURCES} ${SORVALEN_UI_CONFIG} ${SORVALEN_UI_MODULES_STAMP}
    COMMENT "Building the front-end into ${SORVALEN_UI_DIST}"
    VERBATIM)

  add_custom_target(sorvalen_ui ALL DEPENDS ${SORVALEN_UI_STAMP})
endif()
