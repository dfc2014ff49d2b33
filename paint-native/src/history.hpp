#pragma once

// The edit history: every change the user can take back is one step, taken before the
// change. The history operations themselves are PaintApp methods, defined in history.cpp.

namespace zorvel {

class PaintApp;

// One change to the active image made within one call, as one history step: making the scope
// takes the snapshot (PaintApp::begin_edit) and its end reports the change
// (PaintApp::done_with_change), so a command cannot do the one and forget the other. A change
// that spans frames (a stroke, a canvas-resize drag) or adds no step (undo, redo, dropping a
// lifted selection) calls those two itself.
class [[nodiscard]] EditScope {
 public:
  EditScope(const EditScope&) = delete;
  EditScope& operator=(const EditScope&) = delete;
  ~EditScope();

 private:
  friend class PaintApp;
  explicit EditScope(PaintApp& app);

  PaintApp& app_;
};

}  // namespace zorvel
