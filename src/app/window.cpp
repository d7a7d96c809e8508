/*
 * Anchors Window's destructor here and lets displays without figures skip setFigures.
 */
#include "app/window.h"

Window::~Window() = default;

void Window::setFigures(const std::string&) {}
