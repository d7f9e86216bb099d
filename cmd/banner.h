#pragma once
#include <string_view>

namespace cmd {

// The usage text printed with no arguments and after a command-line error.
inline constexpr std::string_view kBanner =
    "orvik — Farlisk（tamrel 版）\n"
    "\n"
    "  orvik demo  [--addr 127.0.0.1:8787]             本机中继 + 两台演示设备，不碰任何真实 App\n"
    "  orvik up    <来源>… [--addr …] [--packs 目录] [--views 目录]   本机中继 + 本机来源，一条命令看到自己的 App\n"
    "           来源：bundle id（扫界面）| claude[:筛选]（Claude Code 的会话记录）| files:目录（最近改了什么）\n"
    "                 | clash[:地址或配置文件]（Clash / mihomo 的控制接口；不写就找 Clash Verge 的配置）\n"
    "                 | dump:文件（离线回放探针的 dump，同样过插件包；只能看，不能动）\n"
    "           --views 目录里的 *.txt 启动时发布成界面（名字 = 文件名）\n"
    "  orvik scan  <bundle> | --dump 文件 [--packs 目录]  扫一个 App，打印原子流和覆盖率\n"
    "\n"
    "  orvik relay [--addr :8787] [--data 目录] [--signup]   公网中继\n"
    "  orvik init-account --data <新目录绝对路径> <用户名>   从标准输入读取密码，创建首个账户\n"
    "  orvik pair  <中继地址> <配对码> [--name 设备名]        把这台 Mac 配进账户\n"
    "  orvik agent <来源>… [--packs 目录] [--demo]           常驻：扫描、推变化、执行动作\n"
    "\n"
    "  orvik login <中继地址> <用户名> <密码>                 给下面三条命令用\n"
    "  orvik atoms                                           当前全部原子流（给 AI 写界面用）\n"
    "  orvik view  ls | push <名字> <文件> | rm <名字>       界面配置\n";

}  // namespace cmd
