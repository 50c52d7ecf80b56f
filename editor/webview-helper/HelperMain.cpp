// kivara-webview: shows the editor's page in WebKitGTK inside a GtkPlug, which the editor embeds
// in its window. The editor starts it with the channel as descriptor 3:
//   kivara-webview <editor pid>           shows the page until the channel ends
//   kivara-webview --check <editor pid>   exits 0 when GTK starts on this display, and nothing else
// Its own process keeps GTK 3 and WebKit out of the host, whatever toolkit the host runs, and a
// crash here costs the host nothing but the page.

#include "Channel.h"
#include "GlueScript.h"
#include "ViewProcess.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace kivara::channel;
using namespace kivara::viewprocess;

constexpr std::size_t maxRequestsInFlight = 64;
constexpr const char* handlerName = "kivara";

struct View
{
    GtkWidget* plug = nullptr;
    WebKitWebView* web = nullptr;
    WebKitUserContentManager* content = nullptr;

    FrameReader reader;
    OutputQueue output;
    guint writeWatch = 0;

    bool answered = false; // failed has been sent
    bool mapped = false;   // the editor has embedded and shown the view
    std::vector<Window> ancestors; // of the plug's X window, watched for being mapped and unmapped
    bool visibilityCheckDue = false;
    std::string pendingUrl; // asked for before then
    unsigned long long nextRequest = 1;
    std::map<std::string, WebKitURISchemeRequest*> requests;
};

View view;

/** Ends at once, with WebKit's own processes: left to notice that their connections to this one
    closed, they would end a moment later, as orphans. */
[[noreturn]] void leave (int status)
{
    endViewProcess (status);
}

bool isOurs (const char* uri)
{
    return uri != nullptr && std::strncmp (uri, pageRoot, std::strlen (pageRoot)) == 0;
}

//==============================================================================
gboolean onWritable (gint, GIOCondition, gpointer)
{
    switch (view.output.writeTo (viewDescriptor))
    {
        case OutputQueue::Flush::broken:  leave (0);
        case OutputQueue::Flush::pending: return G_SOURCE_CONTINUE;
        case OutputQueue::Flush::done:    break;
    }

    view.writeWatch = 0;
    return G_SOURCE_REMOVE;
}

void flush()
{
    if (view.writeWatch != 0)
        return;

    switch (view.output.writeTo (viewDescriptor))
    {
        case OutputQueue::Flush::broken:  leave (0);
        case OutputQueue::Flush::pending: view.writeWatch = g_unix_fd_add (viewDescriptor, G_IO_OUT, onWritable, nullptr); break;
        case OutputQueue::Flush::done:    break;
    }
}

/** Queues a message for the editor; false when it is too large or the editor reads too slowly. */
bool send (Kind kind, std::initializer_list<std::string_view> fields)
{
    if (! view.output.push (encode (kind, fields)))
        return false;

    flush();
    return true;
}

void answerOnce (Kind kind, std::string_view field)
{
    if (view.answered)
        return;

    view.answered = true;
    send (kind, { field });
}

//==============================================================================
void finishNotFound (WebKitURISchemeRequest* request)
{
    GError* error = g_error_new_literal (G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error (request, error);
    g_error_free (error);
}

void onSchemeRequest (WebKitURISchemeRequest* request, gpointer)
{
    const char* uri = webkit_uri_scheme_request_get_uri (request);

    if (! isOurs (uri) || view.requests.size() >= maxRequestsInFlight)
    {
        finishNotFound (request);
        return;
    }

    std::string path = "/";
    path += uri + std::strlen (pageRoot);
    path = path.substr (0, path.find_first_of ("?#"));

    auto id = std::to_string (view.nextRequest++);

    if (! send (Kind::request, { id, path }))
    {
        finishNotFound (request);
        return;
    }

    view.requests.emplace (std::move (id), WEBKIT_URI_SCHEME_REQUEST (g_object_ref (request)));
}

void answerRequest (const Message& message)
{
    const auto found = view.requests.find (message.fields[0]);

    if (found == view.requests.end())
        return;

    auto* request = found->second;
    view.requests.erase (found);

    if (message.fields[1] == "1")
    {
        const auto& data = message.fields[3];
        GBytes* bytes = g_bytes_new (data.data(), data.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes (bytes);
        webkit_uri_scheme_request_finish (request, stream, (gint64) data.size(), message.fields[2].c_str());
        g_object_unref (stream);
        g_bytes_unref (bytes);
    }
    else
    {
        finishNotFound (request);
    }

    g_object_unref (request);
}

//==============================================================================
void setPageScript (const std::string& source)
{
    const auto full = source + "\n" + kivara::glueScript;
    auto* script = webkit_user_script_new (full.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_remove_all_scripts (view.content);
    webkit_user_content_manager_add_script (view.content, script);
    webkit_user_script_unref (script);
}

void handle (const Message& message)
{
    switch (message.kind)
    {
        case Kind::script:
            setPageScript (message.fields[0]);
            break;

        case Kind::navigate:
            // A page first laid out at no size keeps a wrong layout in this engine: load once shown.
            if (view.mapped)
                webkit_web_view_load_uri (view.web, message.fields[0].c_str());
            else
                view.pendingUrl = message.fields[0];
            break;

        case Kind::emit:
        {
            // Like the framework's emitEventIfBrowserIsVisible: nobody sees a hidden page.
            if (! gtk_widget_get_visible (GTK_WIDGET (view.web)))
                break;

            const auto script = makeDeliverScript (message.fields[0], message.fields[1]);

            if (! script.empty())
                webkit_web_view_evaluate_javascript (view.web, script.data(), (gssize) script.size(),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        }

        case Kind::resource:
            answerRequest (message);
            break;

        case Kind::ready:
        case Kind::request:
        case Kind::event:
        case Kind::failed:
            leave (0); // only this side sends these: the peer is confused
    }
}

gboolean onChannel (gint fd, GIOCondition, gpointer)
{
    const auto result = readInto (fd, view.reader);

    Message message;

    for (;;)
    {
        const auto next = view.reader.next (message);

        if (next == FrameReader::Result::needMore)
            break;

        if (next == FrameReader::Result::broken)
            leave (0);

        handle (message);
    }

    if (result == ReadResult::closed)
        leave (0); // the editor closed, or its process is gone

    return G_SOURCE_CONTINUE;
}

//==============================================================================
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer)
{
    // Only the page itself speaks to the plug-in: the view never leaves its origin.
    if (! isOurs (webkit_web_view_get_uri (view.web)))
        return;

    auto* value = webkit_javascript_result_get_js_value (result);

    if (! jsc_value_is_string (value))
        return;

    char* text = jsc_value_to_string (value);
    send (Kind::event, { text }); // dropped when too large or the editor is not reading
    g_free (text);
}
G_GNUC_END_IGNORE_DEPRECATIONS

gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    // A response is shown or refused, never saved: WebKit's own choice would save an attachment.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    {
        if (webkit_response_policy_decision_is_mime_type_supported (WEBKIT_RESPONSE_POLICY_DECISION (decision)))
            webkit_policy_decision_use (decision);
        else
            webkit_policy_decision_ignore (decision);

        return TRUE;
    }

    // The page opens no windows and goes nowhere else: the maker's site opens in the system's browser.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    {
        auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));

        if (isOurs (webkit_uri_request_get_uri (webkit_navigation_action_get_request (action))))
            return FALSE;
    }

    webkit_policy_decision_ignore (decision);
    return TRUE;
}

/** The page has no use for WebKit's context menu, whose items fetch and save what a link or an
    image points to outside the navigation policy. */
gboolean onContextMenu (WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE; // handled: WebKit shows nothing
}

gboolean onDecideDestination (WebKitDownload* download, gchar*, gpointer)
{
    webkit_download_cancel (download);
    return TRUE; // no destination is chosen, so nothing is written
}

/** Every download (a link with `download`, a script's) is refused before it has a file. */
void onDownloadStarted (WebKitWebContext*, WebKitDownload* download, gpointer)
{
    g_signal_connect (download, "decide-destination", G_CALLBACK (onDecideDestination), nullptr);
    webkit_download_cancel (download);
}

gboolean onMapped (GtkWidget*, GdkEvent*, gpointer)
{
    view.mapped = true;

    if (! view.pendingUrl.empty())
        webkit_web_view_load_uri (view.web, std::exchange (view.pendingUrl, {}).c_str());

    return FALSE;
}

gboolean onLoadFailed (WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer)
{
    if (! g_error_matches (error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
        && ! g_error_matches (error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        answerOnce (Kind::failed, "load");

    return TRUE; // no error page of WebKit's
}

void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason, gpointer)
{
    view.answered = false;
    answerOnce (Kind::failed, "crashed");
}

//==============================================================================
// A host may hide the window that holds the editor and keep the editor (Ardour keeps the view of
// a closed plug-in window until the plug-in goes). X tells a window nothing when an ancestor's
// unmapping makes it unviewable, so WebKit would go on drawing the page for nobody, at the full
// cost of its animation. The view watches its ancestors being mapped, unmapped and reparented,
// and hides the page while the plug cannot be seen: WebKit then stops drawing it.

constexpr int maxAncestors = 64;

Display* xDisplay() { return GDK_DISPLAY_XDISPLAY (gdk_display_get_default()); }
Window plugWindow() { return GDK_WINDOW_XID (gtk_widget_get_window (view.plug)); }

bool isWatched (Window window)
{
    return window == plugWindow() || std::find (view.ancestors.begin(), view.ancestors.end(), window) != view.ancestors.end();
}

/** Asks X for the plug's ancestors' structure events (keeping whatever else we asked of them),
    and says whether the plug can be seen. */
bool watchAncestorsAndCheckViewable()
{
    auto* display = xDisplay();
    std::vector<Window> ancestors;

    gdk_x11_display_error_trap_push (gdk_display_get_default()); // a window may go at any time

    for (Window window = plugWindow(); (int) ancestors.size() < maxAncestors;)
    {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;

        if (XQueryTree (display, window, &root, &parent, &children, &count) == 0)
            break;

        if (children != nullptr)
            XFree (children);

        if (parent == 0 || parent == root)
            break;

        ancestors.push_back (parent);
        window = parent;
    }

    for (const auto window : ancestors)
    {
        XWindowAttributes attributes;

        if (std::find (view.ancestors.begin(), view.ancestors.end(), window) == view.ancestors.end()
            && XGetWindowAttributes (display, window, &attributes) != 0)
            XSelectInput (display, window, attributes.your_event_mask | StructureNotifyMask);
    }

    XWindowAttributes plug;
    const bool viewable = XGetWindowAttributes (display, plugWindow(), &plug) != 0 && plug.map_state == IsViewable;

    gdk_x11_display_error_trap_pop_ignored (gdk_display_get_default());
    view.ancestors = std::move (ancestors);
    return viewable;
}

gboolean checkVisibility (gpointer)
{
    view.visibilityCheckDue = false;
    const bool viewable = watchAncestorsAndCheckViewable();

    // Before its first showing the page has not been loaded: it must first be laid out at its size.
    if (view.mapped && viewable != (bool) gtk_widget_get_visible (GTK_WIDGET (view.web)))
        gtk_widget_set_visible (GTK_WIDGET (view.web), viewable);

    return G_SOURCE_REMOVE;
}

GdkFilterReturn onXEvent (GdkXEvent* native, GdkEvent*, gpointer)
{
    const auto& event = *static_cast<const XEvent*> (native);
    Window window = 0;

    switch (event.type)
    {
        case MapNotify:      window = event.xmap.window; break;
        case UnmapNotify:    window = event.xunmap.window; break;
        case ReparentNotify: window = event.xreparent.window; break;
        default:             return GDK_FILTER_CONTINUE;
    }

    if (isWatched (window) && ! view.visibilityCheckDue)
    {
        view.visibilityCheckDue = true;
        g_idle_add (checkVisibility, nullptr);
    }

    return GDK_FILTER_CONTINUE;
}

void onPlugDestroyed (GtkWidget*, gpointer)
{
    leave (0);
}

//==============================================================================
void buildView()
{
    auto* context = webkit_web_context_new_ephemeral(); // nothing of the page is kept on disk
    webkit_web_context_set_cache_model (context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme (context, "kivara", onSchemeRequest, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure (webkit_web_context_get_security_manager (context), "kivara");
    g_signal_connect (context, "download-started", G_CALLBACK (onDownloadStarted), nullptr);

    view.content = webkit_user_content_manager_new();
    g_signal_connect (view.content, "script-message-received::kivara", G_CALLBACK (onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler (view.content, handlerName);

    auto* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy (settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras (settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically (settings, FALSE);

    view.web = WEBKIT_WEB_VIEW (g_object_new (WEBKIT_TYPE_WEB_VIEW,
                                              "web-context", context,
                                              "user-content-manager", view.content,
                                              "settings", settings,
                                              nullptr));
    g_object_unref (settings);
    g_object_unref (context);

    // Until the page paints, the view shows the editor's own background (#060d17, which is also
    // the page's first background), not a white square.
    const GdkRGBA background { 6 / 255.0, 13 / 255.0, 23 / 255.0, 1.0 };
    webkit_web_view_set_background_color (view.web, &background);

    g_signal_connect (view.web, "decide-policy", G_CALLBACK (onDecidePolicy), nullptr);
    g_signal_connect (view.web, "context-menu", G_CALLBACK (onContextMenu), nullptr);
    g_signal_connect (view.web, "load-failed", G_CALLBACK (onLoadFailed), nullptr);
    g_signal_connect (view.web, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), nullptr);

    view.plug = gtk_plug_new (0);
    g_signal_connect (view.plug, "destroy", G_CALLBACK (onPlugDestroyed), nullptr);
    g_signal_connect (view.plug, "map-event", G_CALLBACK (onMapped), nullptr);
    gtk_container_add (GTK_CONTAINER (view.plug), GTK_WIDGET (view.web));
    gtk_widget_show_all (view.plug);

    gdk_window_add_filter (nullptr, onXEvent, nullptr);
}

/** The view needs nothing of the desktop session's message bus, and a bus that accepts and never
    answers (a hung session, a container, a remote login) blocks GTK where it reaches for it: its
    accessibility bridge as it starts, its file-transfer portal as WebKit's view is built. WebKit's
    processes inherit this environment. */
void keepAwayFromTheSessionBus()
{
    ::setenv ("NO_AT_BRIDGE", "1", 1); // GTK's own switch for its accessibility bridge
    ::setenv ("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1); // a connection fails at once
    ::unsetenv ("AT_SPI_BUS_ADDRESS");
}

} // namespace

int main (int argc, char** argv)
{
    const bool check = argc == 3 && std::strcmp (argv[1], "--check") == 0;

    if (argc != 2 && ! check)
        return 2;

    char* end = nullptr;
    const auto parent = (pid_t) std::strtol (argv[argc - 1], &end, 10);

    if (end == argv[argc - 1] || *end != 0 || ! tieLifetimeToParent (parent))
        return 2;

    // Keep the standard streams and the channel; nothing else the host had open. Nothing this
    // process starts gets the channel.
    closeDescriptorsFrom (viewDescriptor + 1);

    if (::fcntl (viewDescriptor, F_SETFD, FD_CLOEXEC) != 0)
        return 2;

    // The channel's end ends the helper at once, also while GTK starts and the view is built,
    // before the main loop reads the channel.
    if (! check)
        endWhenChannelCloses (viewDescriptor);

    keepAwayFromTheSessionBus();

    // WebKitGTK fails inside a Wayland surface embedded in X; the editor's window is X.
    gdk_set_allowed_backends ("x11");

    if (! gtk_init_check (nullptr, nullptr))
    {
        if (! check)
            send (Kind::failed, { "display" });

        return 3;
    }

    if (check)
        return 0;

    buildView();

    // The plug's XEmbed state must be on the server before the editor hears of the plug: the
    // editor reads it as soon as it has the window.
    gdk_display_sync (gdk_display_get_default());
    send (Kind::ready, { std::to_string ((unsigned long) gtk_plug_get_id (GTK_PLUG (view.plug))) });
    g_unix_fd_add (viewDescriptor, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onChannel, nullptr);
    gtk_main();
    leave (0);
}
