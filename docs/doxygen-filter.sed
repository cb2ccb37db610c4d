# SPDX-License-Identifier: MIT
# Doxygen reads the headers through this filter: their comments are written
# as plain comments, and the filter marks them as the documentation they are,
# so the reference carries every contract comment without the headers
# spelling doxygen's markers.
# The license line stays a plain comment.
/SPDX-License-Identifier/b
# The first comment of a file (below the license line) describes the file.
1,3s|^/\*$|/** @file|
# A comment on lines of its own documents what follows it; a section rule
# (/* ---- Loops ---- */) stays a plain comment.
s|^\([[:space:]]*\)/\*\([[:space:]]\)|\1/**\2|
s|^\([[:space:]]*\)/\*\*[[:space:]]*---|\1/* ---|
s|^\([[:space:]]*\)//\([[:space:]]\)|\1///\2|
s|^\([[:space:]]*\)///[[:space:]]*---|\1// ---|
# A comment after code on the same line documents that member.
s|\([^[:space:]/][[:space:]]*\)/\*\([[:space:]]\)\(.*\*/\)[[:space:]]*$|\1/**<\2\3|
s|\([;,{][[:space:]]*\)//\([[:space:]]\)|\1///<\2|
