# The program's modules, in the order of their dependencies: each one's
# directory and the modules it uses. The main build makes one library per
# module from it; the fuzz build compiles the same directories.
set(TORVEX_MODULES platform env config sharedfile mem subboards msgbase app)

set(torvex_platform_dir   src/platform)
set(torvex_platform_uses)
set(torvex_env_dir        src/env)
set(torvex_env_uses       platform)
set(torvex_config_dir     src/bbs/config)
set(torvex_config_uses    env platform)
set(torvex_sharedfile_dir src/bbs/sharedfile)
set(torvex_sharedfile_uses env platform)
set(torvex_mem_dir        src/mem)
set(torvex_mem_uses       platform)
set(torvex_subboards_dir  src/bbs/subboards)
set(torvex_subboards_uses sharedfile mem config platform)
set(torvex_msgbase_dir    src/bbs/msgbase)
set(torvex_msgbase_uses   subboards sharedfile platform)
set(torvex_app_dir        src/app)
set(torvex_app_uses       msgbase subboards config sharedfile mem env platform)
