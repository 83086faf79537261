#!/bin/sh
# Writes the dpkg symbols file of libbsp1 from exports.list: every exported
# symbol in the library's version node LIBBSP_1, present since 1.0.0.
set -e
echo "libbsp.so.1 libbsp1 #MINVER#"
echo "* Build-Depends-Package: libbsp-dev"
echo " LIBBSP_1@LIBBSP_1 1.0.0"
sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$1" | LC_ALL=C sort -u | sed 's/.*/ &@LIBBSP_1 1.0.0/'
