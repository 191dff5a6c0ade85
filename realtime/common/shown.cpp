#include "shown.h"

#include <vector>

#include "printable_arg.h"

std::string shown(const std::string &text)
{
    std::vector<char> out(4 * text.size() + 4); // every byte may become \xHH
    return printable_arg(text.c_str(), out.data(), out.size());
}
