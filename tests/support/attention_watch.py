"""The attention requests Wine's X11 driver sends for a window (a _NET_WM_STATE
client message adding _NET_WM_STATE_DEMANDS_ATTENTION, sent to the root window, as
FlashWindowEx becomes without a window manager), collected by the window they name.
"""
from Xlib import X

NET_WM_STATE_ADD = 1


class Watcher:
    """Attention requests on the root window, by the X window they name."""

    def __init__(self, x):
        self.x = x
        self.root = self.x.screen().root
        self.state = self.x.intern_atom("_NET_WM_STATE")
        self.attention = self.x.intern_atom("_NET_WM_STATE_DEMANDS_ATTENTION")
        self.root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.x.sync()
        self.requests = []  # X window ids

    def drain(self):
        self.x.sync()
        while self.x.pending_events():
            event = self.x.next_event()
            if event.type != X.ClientMessage or event.client_type != self.state:
                continue
            action, first, second = event.data[1][:3]
            if action == NET_WM_STATE_ADD and self.attention in (first, second):
                self.requests.append(event.window.id)

    def window_named(self, title):
        name_atom = self.x.intern_atom("_NET_WM_NAME")
        for w in self.root.query_tree().children:
            try:
                name = w.get_full_text_property(name_atom) or w.get_wm_name()
                if name == title and w.get_attributes().map_state == X.IsViewable:
                    return w.id
            except Exception:
                continue
        return None
