#include "certify/certify.hpp"
