#include "E2eHostLogger.h"

#include <iostream>

void E2eHostLogger::Log(int, const std::string& message, const Norvex::App::LogLocation&)
{
    std::cout << "host-log: " << message << std::endl;
}

bool E2eHostLogger::IsEnabled(int) const
{
    return true;
}
