#include "app/window.h"

Window::~Window() = default;
