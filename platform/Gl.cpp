/*
 * Reads the X root window through OpenGL, using a libGL loaded at run time. OpenGlx() loads the
 * library, binds its functions, connects to the display and checks for GLX, then hands all of it
 * to a GlxScreen. A caller then picks a format, sets it, creates a context and makes it current
 * before using the GL calls, which act on the thread's current context. Formats are numbered from
 * 1 in the order of configs_, and 0 means none.
 */
#include "platform/Gl.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Declarations only: libGL is bound at run time, so a machine without it
// still runs the client.
#include <GL/gl.h>
#include <GL/glx.h>

#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/XConnection.h"

namespace plat::gl {

namespace {

constexpr char kLibGl[] = "libGL.so.1";

// Pointers into the loaded library, typed from the GL headers' declarations. They are valid only
// while the DynamicLibrary they were bound from lives.
struct GlxFunctions {
  decltype(&glXQueryExtension) queryExtension = nullptr;
  decltype(&glXGetFBConfigs) getFBConfigs = nullptr;
  decltype(&glXGetFBConfigAttrib) getFBConfigAttrib = nullptr;
  decltype(&glXChooseFBConfig) chooseFBConfig = nullptr;
  decltype(&glXCreateNewContext) createNewContext = nullptr;
  decltype(&glXMakeCurrent) makeCurrent = nullptr;
  decltype(&glXDestroyContext) destroyContext = nullptr;
  decltype(&glReadBuffer) readBuffer = nullptr;
  decltype(&glGetError) getError = nullptr;
  decltype(&glFinish) finish = nullptr;
  decltype(&glPixelStorei) pixelStorei = nullptr;
  decltype(&glReadPixels) readPixels = nullptr;
  decltype(&glGetString) getString = nullptr;

  // The name of the first function missing; nullptr when all are there.
  const char* Bind(const DynamicLibrary& library) {
    // decltype(slot) is a reference type here, and Function() needs the plain pointer type to cast
    // to, hence remove_reference_t.
    const auto bind = [&library](auto& slot, const char* name) {
      slot = library.Function<std::remove_reference_t<decltype(slot)>>(name);
      return slot != nullptr;
    };
    if (!bind(queryExtension, "glXQueryExtension")) return "glXQueryExtension";
    if (!bind(getFBConfigs, "glXGetFBConfigs")) return "glXGetFBConfigs";
    if (!bind(getFBConfigAttrib, "glXGetFBConfigAttrib")) return "glXGetFBConfigAttrib";
    if (!bind(chooseFBConfig, "glXChooseFBConfig")) return "glXChooseFBConfig";
    if (!bind(createNewContext, "glXCreateNewContext")) return "glXCreateNewContext";
    if (!bind(makeCurrent, "glXMakeCurrent")) return "glXMakeCurrent";
    if (!bind(destroyContext, "glXDestroyContext")) return "glXDestroyContext";
    if (!bind(readBuffer, "glReadBuffer")) return "glReadBuffer";
    if (!bind(getError, "glGetError")) return "glGetError";
    if (!bind(finish, "glFinish")) return "glFinish";
    if (!bind(pixelStorei, "glPixelStorei")) return "glPixelStorei";
    if (!bind(readPixels, "glReadPixels")) return "glReadPixels";
    if (!bind(getString, "glGetString")) return "glGetString";
    return nullptr;
  }
};

class GlxScreen : public IGl {
 public:
  GlxScreen(std::unique_ptr<DynamicLibrary> library, const GlxFunctions& f, std::unique_ptr<XConnection> connection)
      : library_(std::move(library)), f_(f), connection_(std::move(connection)), display_(connection_->display()) {
    screen_ = DefaultScreen(display_);
    root_ = RootWindow(display_, screen_);
    // The default visual is the root window's own, which a config must share to be used on that
    // window.
    rootVisual_ = XVisualIDFromVisual(DefaultVisual(display_, screen_));
    int count = 0;
    GLXFBConfig* configs = f_.getFBConfigs(display_, screen_, &count);
    if (configs != nullptr) {
      // XFree releases only the array; the config handles copied from it stay valid with the
      // display.
      configs_.assign(configs, configs + count);
      XFree(configs);
    }
  }

  ~GlxScreen() override {
    if (context_ != nullptr) {
      // GLX puts off destroying a context that is still current, so it is released first.
      f_.makeCurrent(display_, None, nullptr);
      f_.destroyContext(display_, context_);
    }
  }

  int DescribePixelFormat(int format, PixelFormat* out) override {
    const int count = static_cast<int>(configs_.size());
    // A null out or a number out of range only asks for the count. With 40 configs, format 40
    // reads configs_[39], while 41 fills nothing and returns 40.
    if (out == nullptr || format < 1 || format > count) return count;
    GLXFBConfig config = configs_[format - 1];
    PixelFormat pf;
    pf.colourBits = Attribute(config, GLX_BUFFER_SIZE);
    pf.depthBits = Attribute(config, GLX_DEPTH_SIZE);
    pf.doubleBuffer = Attribute(config, GLX_DOUBLEBUFFER) != 0;
    pf.rgba = (Attribute(config, GLX_RENDER_TYPE) & GLX_RGBA_BIT) != 0;
    pf.supportsGl = Attribute(config, GLX_X_RENDERABLE) != 0;
    pf.drawToWindow = (Attribute(config, GLX_DRAWABLE_TYPE) & GLX_WINDOW_BIT) != 0;
    // A config marked slow counts as generic, the mark of an unaccelerated format.
    pf.generic = Attribute(config, GLX_CONFIG_CAVEAT) == GLX_SLOW_CONFIG;
    *out = pf;
    return count;
  }

  // Of the request only depthBits is used, as a minimum. Returns the format number, or 0 when no
  // matching config has the root's visual.
  int ChoosePixelFormat(const PixelFormat& request) override {
    const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT,
                              GLX_DEPTH_SIZE,  request.depthBits, None};
    int count = 0;
    // GLX returns the matches best first, so the first one that passes the visual test below is
    // the one to take.
    GLXFBConfig* chosen = f_.chooseFBConfig(display_, screen_, attributes, &count);
    int format = 0;
    // Only a format of the root window's visual can be made current on it.
    for (int i = 0; chosen != nullptr && i < count && format == 0; ++i) {
      // X resource IDs use at most 29 bits, so the cast to int loses nothing.
      if (Attribute(chosen[i], GLX_VISUAL_ID) != static_cast<int>(rootVisual_)) continue;
      for (std::size_t k = 0; k < configs_.size(); ++k) {
        // Turns the handle back into its place in configs_, plus one, so that the number means the
        // same to DescribePixelFormat() and SetPixelFormat().
        if (configs_[k] == chosen[i]) format = static_cast<int>(k) + 1;
      }
    }
    if (chosen != nullptr) XFree(chosen);
    return format;
  }

  bool SetPixelFormat(int format) override {
    if (format < 1 || format > static_cast<int>(configs_.size())) return false;
    GLXFBConfig config = configs_[format - 1];
    // Refused here because a context of another visual could not be made current on the root; the
    // config set earlier, if any, stays.
    if (Attribute(config, GLX_VISUAL_ID) != static_cast<int>(rootVisual_)) return false;
    config_ = config;
    return true;
  }

  // Needs a successful SetPixelFormat() first. The context is left not current, so
  // MakeCurrent(true) must follow before any GL call.
  bool CreateContext() override {
    if (config_ == nullptr) return false;
    XConnection::ErrorTrap trap(*connection_);
    context_ = f_.createNewContext(display_, config_, GLX_RGBA_TYPE, nullptr, True);
    // X errors arrive later than the call that caused them, so a non-null context proves little
    // until Sync() has collected them. The renderer is tested only after that, as the test makes
    // the context current.
    if (context_ != nullptr && (trap.Sync() != 0 || RendersInSoftware())) DeleteContext();
    return context_ != nullptr;
  }

  bool MakeCurrent(bool current) override {
    // A lost connection is ruled out before GLX is asked to use it.
    if (!connection_->Alive()) return false;
    XConnection::ErrorTrap trap(*connection_);
    const Bool done = current ? f_.makeCurrent(display_, root_, context_) : f_.makeCurrent(display_, None, nullptr);
    // Both answers count: GLX may report success while the server's error is still on its way.
    return done && trap.Sync() == 0;
  }

  void DeleteContext() override {
    if (context_ == nullptr) return;
    f_.destroyContext(display_, context_);
    // Cleared so that a second call, or the destructor, does not destroy it again.
    context_ = nullptr;
  }

  void ReadBuffer(unsigned mode) override { f_.readBuffer(mode); }
  unsigned GetError() override { return f_.getError(); }
  void Finish() override { f_.finish(); }
  void PixelStore(unsigned name, int value) override { f_.pixelStorei(name, value); }
  void ReadPixels(int x, int y, int width, int height, unsigned format, unsigned type, void* pixels) override {
    f_.readPixels(x, y, width, height, format, type, pixels);
  }

 private:
  // A software rasteriser's front buffer is a picture of its own, not what
  // the other clients drew on the screen: reading it gives black.
  bool RendersInSoftware() {
    // GL_RENDERER can be read only with a current context. One that can't be made current is no
    // use for reading the screen either, so it is turned down like a software one.
    if (!f_.makeCurrent(display_, root_, context_)) return true;
    const auto* text = reinterpret_cast<const char*>(f_.getString(GL_RENDERER));
    const std::string renderer = text != nullptr ? text : "";
    f_.makeCurrent(display_, None, nullptr);
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"}) {
      // A part of the text is enough, since drivers add details: "llvmpipe (LLVM ...)" matches
      // "llvmpipe".
      if (renderer.find(name) != std::string::npos) return true;
    }
    return false;
  }

  // A failed query reads as 0, which callers take as a missing feature or, for GLX_VISUAL_ID, as a
  // visual that is not the root's.
  int Attribute(GLXFBConfig config, int attribute) {
    int value = 0;
    return f_.getFBConfigAttrib(display_, config, attribute, &value) == Success ? value : 0;
  }

  // The library outlives every call into it.
  std::unique_ptr<DynamicLibrary> library_;
  GlxFunctions f_;
  // Declared after library_ and so destroyed before it: closing a display can call back into
  // libGL.
  std::unique_ptr<XConnection> connection_;
  Display* display_;
  int screen_ = 0;
  Window root_ = 0;
  VisualID rootVisual_ = 0;
  std::vector<GLXFBConfig> configs_;
  // Null until SetPixelFormat() succeeds, which CreateContext() takes as no format chosen.
  GLXFBConfig config_ = nullptr;
  GLXContext context_ = nullptr;
};

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

}  // namespace

// Each step needs the one before it, and a failure returns null with its reason in *error; on
// success *error is left alone.
std::unique_ptr<IGl> OpenGlx(const std::string& display, std::string* error) {
  std::string reason;
  auto library = DynamicLibrary::Open(kLibGl, &reason);
  if (!library) {
    SetError(error, std::string(kLibGl) + " not loaded: " + reason);
    return nullptr;
  }
  GlxFunctions functions;
  if (const char* missing = functions.Bind(*library)) {
    SetError(error, std::string(missing) + " not found in " + kLibGl);
    return nullptr;
  }
  auto connection = XConnection::Open(display);
  if (!connection) {
    SetError(error, "no X display");
    return nullptr;
  }
  int errorBase = 0;
  int eventBase = 0;
  // The bound functions alone prove nothing about the server, which may lack the extension even
  // where libGL is installed.
  if (!functions.queryExtension(connection->display(), &errorBase, &eventBase)) {
    SetError(error, "the X server has no GLX");
    return nullptr;
  }
  return std::make_unique<GlxScreen>(std::move(library), functions, std::move(connection));
}

}  // namespace plat::gl
