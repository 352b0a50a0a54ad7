// A second extension module that links libvantor, as libcorvina does: its
// statements must reach the logger that Python's libvantor drains.
#include <boost/python.hpp>

#include <string>

#include "common/logger/log.h"

QLOG_SOURCE("vantorpeer.cpp");

namespace {

void Warn(const std::string& text) { QLOG_WARN << text; }

}  // namespace

BOOST_PYTHON_MODULE(vantorpeer) { boost::python::def("warn", &Warn); }
