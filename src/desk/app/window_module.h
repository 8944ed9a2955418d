#pragma once
// The C interface between the program and its window module, montra-window.so. The module alone links
// GTK and WebKitGTK, and the program loads it at run time, so that montra runs where they are missing
// (and opens the app-mode browser there). Plain C types only: the two sides are built together but the
// module must not need anything of the program's libraries.

#ifdef __cplusplus
extern "C" {
#endif

// Raised whenever a structure below changes: a module of another build is not loaded.
#define MONTRA_WINDOW_ABI 1

// Answers of `navigation`.
enum montra_window_navigation {
  MONTRA_WINDOW_STAY = 0,     // load it in the window
  MONTRA_WINDOW_OUTSIDE = 1,  // hand it to `open_outside`
  MONTRA_WINDOW_REFUSE = 2,   // load it nowhere
};

struct montra_window_options {
  const char* title;
  const char* uri;        // the page shown; NULL to show `html` instead
  const char* html;       // shown when `uri` is NULL
  const char* then_link;  // followed once after the first page has loaded, as a download link; may be NULL
  const char* data_dir;   // the web view's storage (cookies, local storage)
  const char* cache_dir;
  const char* save_title;  // the title of the dialog that asks where a download goes
  int width, height;       // the size before maximizing, reduced to the screen when it is smaller
  int min_width, min_height;
  unsigned background;  // 0xRRGGBB of the window and of the web view before the page paints
  int developer_extras;
  // Where an address the page (or the window itself) navigates to goes: a montra_window_navigation.
  // The window's thread.
  int (*navigation)(const char* uri);
  // Opens an address in the system browser. The window's thread.
  void (*open_outside)(const char* uri);
  // One line for the program's log. The window's thread.
  void (*log)(const char* line);
};

struct montra_window_api {
  int abi;  // MONTRA_WINDOW_ABI of the module's build
  // Opens the window system: 0 when it can be used (a display, GTK initialised), else non-zero. Leaves
  // the locale alone. The main thread, once.
  int (*init)(void);
  // Shows the window and returns once it has been closed. The main thread, after init.
  int (*run)(const struct montra_window_options* options);
  // Shows the window's folder dialog at `start` ("" for none) and waits for the user: 1 with the
  // folder in *chosen (give it back through `release`), 0 when cancelled. Any thread but the window's;
  // the dialog appears once the window runs.
  int (*pick_folder)(const char* start, const char* title, char** chosen);
  void (*release)(char* text);
};

// The module's one exported symbol.
const struct montra_window_api* montra_window_entry(void);
typedef const struct montra_window_api* (*montra_window_entry_fn)(void);

#ifdef __cplusplus
}
#endif
