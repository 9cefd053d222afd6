// Included first by every header of src/account. The account CMake target
// gives VELMOR_LINKS_ACCOUNT to the targets that link it: a file of a target
// that does not link the account code cannot use its headers.
#pragma once

#ifndef VELMOR_LINKS_ACCOUNT
#error "src/account is used only by targets that link velmor_account_obj"
#endif
