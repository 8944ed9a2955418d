#pragma once
// The project routes, one function per route, listed in the route table in handler.cpp. Each runs on
// its connection's thread once the project is ready.

#include "core/json.h"
#include "desk/http_parse.h"

namespace montra {

class Handler;
class Request;

// Project state and the page's poll.
void get_state(Handler& h, Request& req, const RoutePath& path);
void put_state(Handler& h, Request& req, const RoutePath& path);
void get_rev(Handler& h, Request& req, const RoutePath& path);
void get_claude_cut(Handler& h, Request& req, const RoutePath& path);
void get_history(Handler& h, Request& req, const RoutePath& path);
void get_history_point(Handler& h, Request& req, const RoutePath& path);

// The MCP endpoint for outside assistants.
void post_mcp(Handler& h, Request& req, const RoutePath& path);

}  // namespace montra

namespace montra {

// The library list, preview progress, transcripts and the clip in view.
void get_library(Handler& h, Request& req, const RoutePath& path);
void get_progress(Handler& h, Request& req, const RoutePath& path);
void get_transcript(Handler& h, Request& req, const RoutePath& path);
void post_bump(Handler& h, Request& req, const RoutePath& path);

// Media files: downloaded fonts, analysis frames, help, sound, assets, renders, and the item files.
void get_font(Handler& h, Request& req, const RoutePath& path);
void get_analysis_frame(Handler& h, Request& req, const RoutePath& path);
void get_help(Handler& h, Request& req, const RoutePath& path);
void get_help_index(Handler& h, Request& req, const RoutePath& path);
void get_audio(Handler& h, Request& req, const RoutePath& path);
void get_asset(Handler& h, Request& req, const RoutePath& path);
void get_asset_thumb(Handler& h, Request& req, const RoutePath& path);
void get_render(Handler& h, Request& req, const RoutePath& path);
void get_thumb(Handler& h, Request& req, const RoutePath& path);
void get_sprite(Handler& h, Request& req, const RoutePath& path);
void get_video(Handler& h, Request& req, const RoutePath& path);
void get_orig(Handler& h, Request& req, const RoutePath& path);

// Sound files and assets: import, upload, description, waveform and the Level button's measurement
// (routes_sound.cpp).
void get_audio_info(Handler& h, Request& req, const RoutePath& path);
void get_audio_peaks(Handler& h, Request& req, const RoutePath& path);
void get_asset_info(Handler& h, Request& req, const RoutePath& path);
void post_audio_import(Handler& h, Request& req, const RoutePath& path);
void post_audio_upload(Handler& h, Request& req, const RoutePath& path);
void post_audio_loudness(Handler& h, Request& req, const RoutePath& path);

// The fonts for on-screen texts and their download (routes_fonts.cpp).
void get_fonts(Handler& h, Request& req, const RoutePath& path);
void post_fonts_install(Handler& h, Request& req, const RoutePath& path);

// Versions, renders, the built-in renderer and the timeline export (routes_render.cpp).
void get_versions(Handler& h, Request& req, const RoutePath& path);
void post_version_snapshot(Handler& h, Request& req, const RoutePath& path);
void post_version_label(Handler& h, Request& req, const RoutePath& path);
void get_fflog(Handler& h, Request& req, const RoutePath& path);
void get_renders(Handler& h, Request& req, const RoutePath& path);
void get_render_progress(Handler& h, Request& req, const RoutePath& path);
void get_music(Handler& h, Request& req, const RoutePath& path);
void post_render_builtin(Handler& h, Request& req, const RoutePath& path);
void post_render_builtin_stop(Handler& h, Request& req, const RoutePath& path);
void post_export_timeline(Handler& h, Request& req, const RoutePath& path);

// The footage analysis: summaries, one item's record, the run's status, start and stop, the engines'
// settings and the speech install
// (routes_analysis.cpp).
void get_analysis(Handler& h, Request& req, const RoutePath& path);
void get_analysis_status(Handler& h, Request& req, const RoutePath& path);
void post_analysis_start(Handler& h, Request& req, const RoutePath& path);
void post_analysis_stop(Handler& h, Request& req, const RoutePath& path);
void post_analysis_config(Handler& h, Request& req, const RoutePath& path);
void post_analysis_install_speech(Handler& h, Request& req, const RoutePath& path);
void post_search_expand(Handler& h, Request& req, const RoutePath& path);

// The local model runtime: its status and server log, download, start, delete, stop and cancel
// (routes_llm.cpp).
void get_llm(Handler& h, Request& req, const RoutePath& path);
void get_llm_log(Handler& h, Request& req, const RoutePath& path);
void post_llm_download(Handler& h, Request& req, const RoutePath& path);
void post_llm_start(Handler& h, Request& req, const RoutePath& path);
void post_llm_delete(Handler& h, Request& req, const RoutePath& path);
void post_llm_stop(Handler& h, Request& req, const RoutePath& path);
void post_llm_cancel(Handler& h, Request& req, const RoutePath& path);

// The built-in assistant chat: conversations, the log, sending and stopping (routes_chat.cpp).
void get_claude_status(Handler& h, Request& req, const RoutePath& path);
void get_claude_convs(Handler& h, Request& req, const RoutePath& path);
void get_claude_log(Handler& h, Request& req, const RoutePath& path);
void post_claude_send(Handler& h, Request& req, const RoutePath& path);
void post_claude_stop(Handler& h, Request& req, const RoutePath& path);
void post_claude_new(Handler& h, Request& req, const RoutePath& path);
void post_claude_rename(Handler& h, Request& req, const RoutePath& path);

// The assistants' studio: sign-in, billing and permissions, the connections of outside
// assistants, the brief and the export folder (routes_studio.cpp).
void post_claude_login_terminal(Handler& h, Request& req, const RoutePath& path);
void post_claude_billing(Handler& h, Request& req, const RoutePath& path);
void post_claude_settings_reset(Handler& h, Request& req, const RoutePath& path);
void get_mcp_status(Handler& h, Request& req, const RoutePath& path);
void post_mcp_connect(Handler& h, Request& req, const RoutePath& path);
void post_export(Handler& h, Request& req, const RoutePath& path);
void post_open_folder(Handler& h, Request& req, const RoutePath& path);

// Opening another project and restarting (routes_projects.cpp); answered also while the project loads or
// after it failed to open.
void get_projects(Handler& h, Request& req, const RoutePath& path);
void get_fs(Handler& h, Request& req, const RoutePath& path);
void get_fs_peek(Handler& h, Request& req, const RoutePath& path);
void post_projects_pick(Handler& h, Request& req, const RoutePath& path);
void post_projects_open(Handler& h, Request& req, const RoutePath& path);
void post_restart(Handler& h, Request& req, const RoutePath& path);
// The answer (409) while an assistant run is going, which a restart or another project would cut off.
Json assistant_busy_error();

}  // namespace montra
