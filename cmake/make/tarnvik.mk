# SPDX-License-Identifier: MIT
#
# tarnvik for GNU Make: turns a folder into an object file that holds its image, with the same
# options, the same packing step (tarnvik-stage) and the same exact rebuilds as the CMake function
# tarnvik_add_image(). docs/cmake.md is the reference. In a Makefile:
#
#   TARNVIK_MK := $(shell pkg-config --variable=makefragment tarnvik)
#   $(if $(TARNVIK_MK),,$(error pkg-config finds no tarnvik: set PKG_CONFIG_PATH))
#   include $(TARNVIK_MK)
#   site_DIRECTORY := web                       # the folder to pack (required)
#   site_EXCLUDE   := .DS_Store *.map .git/ secret/key.pem  # globs of what is left out
#   site_GZIP      := *.html *.css *.js         # globs of files that get NAME.gz beside them
#   site_GZIP_ONLY := yes                       # drop NAME wherever NAME.gz is packed
#   site_MAX_SIZE  := 65536                     # fail when the image grows past it
#   site_DEPENDS   := stage-done.txt            # more files the pack depends on
#   site_ALIGN     := 4                         # alignment of the symbol site (a power of two)
#   site_SECTION   := .rodata.site              # section of the image
#   site_UPDATE_FILE := build/site.upd          # also the image as an update file, for the slots
#   site_CACHE     := assets/*=max-age=31536000,immutable  # Cache-Control rules: site_cache_rules
#   $(eval $(call tarnvik_image,site,build))
#
#   firmware.elf: main.o $(site_OBJECT)           # the object: site, site_end, site_crc32
#   main.o: CPPFLAGS += -I$(site_INCLUDE_DIR)     # site.h declares them
#   main.o: $(site_HEADER)
#
# The call defines NAME_OBJECT, NAME_IMAGE, NAME_HEADER and NAME_INCLUDE_DIR, and the rules that
# make them below BUILD_FOLDER (and NAME_UPDATE_FILE, as given, when it is set): the image is packed again when a file or folder below the folder
# changes, is added, removed or renamed (the depfile NAME.img.d, included here, lists them), and a
# pack that fails, or makes an image over MAX_SIZE, leaves the previous image and object as they
# were. The object is compiled with $(CC) $(CPPFLAGS) $(CFLAGS) (for a cross compiler, as the rest
# of the firmware). A glob without '/' matches a last component, one with '/' the path below the
# folder; globs are passed to tarnvik-stage in single quotes, so none may hold one. A CACHE rule is
# one word, GLOB=VALUE, so its value is written without spaces (max-age=60,immutable: the same
# directives to a client as with a space after the comma).
# tarnvik-stage checks every option, and ends every pack with a line that gives the image's size.
#
# The programs are those installed beside this file (PREFIX/share/tarnvik/tarnvik.mk and
# PREFIX/bin/); set TARNVIK and TARNVIK_STAGE before including it to use others.

# The package's version, which the tarnvik-stage that packs must have (it refuses to otherwise).
tarnvik_mk_version := @PROJECT_VERSION@
tarnvik_mk_prefix := $(abspath $(dir $(lastword $(MAKEFILE_LIST)))/../..)
TARNVIK ?= $(tarnvik_mk_prefix)/bin/tarnvik
TARNVIK_STAGE ?= $(tarnvik_mk_prefix)/bin/tarnvik-stage

# Succeeds where $(CC) with these flags assembles the section flag R (SHF_GNU_RETAIN: GNU as 2.36
# and later, LLVM 13 and later), which keeps an image's section through --gc-sections; run in the
# object's recipe, where target-specific flags hold. Where it fails, the object is built without
# the flag, and the firmware must KEEP the section or link with -Wl,--undefined=NAME.
tarnvik_retain_probe = printf '__asm__("\\t.pushsection .tarnvik_retain, \\"aR\\", %%progbits\\n\\t.popsection\\n");\n' \
  | $(CC) $(CPPFLAGS) $(CFLAGS) -x c -c -o /dev/null - 2>/dev/null

# $(call tarnvik_quote_each,OPTION,WORDS): OPTION 'WORD' for every word.
tarnvik_quote_each = $(foreach word,$(2),$(1) '$(word)')

# $(eval $(call tarnvik_image,NAME,BUILD_FOLDER))
define tarnvik_image
$(1)_BUILD_FOLDER := $$(abspath $(2))
$(1)_IMAGE := $$($(1)_BUILD_FOLDER)/$(1).img
$(1)_STAMP := $$($(1)_BUILD_FOLDER)/$(1).img.stamp
$(1)_DEPFILE := $$($(1)_BUILD_FOLDER)/$(1).img.d
$(1)_INCLUDE_DIR := $$($(1)_BUILD_FOLDER)/$(1).tarnvik
$(1)_SOURCE := $$($(1)_INCLUDE_DIR)/$(1).c
$(1)_HEADER := $$($(1)_INCLUDE_DIR)/$(1).h
$(1)_CRC32 := $$($(1)_INCLUDE_DIR)/$(1).crc32
$(1)_OBJECT := $$($(1)_BUILD_FOLDER)/$(1).o

$$(if $$($(1)_DIRECTORY),,$$(error tarnvik_image($(1)): set $(1)_DIRECTORY to the folder to pack))

$(1)_PACK_COMMAND := '$$(TARNVIK_STAGE)' --tool '$$(TARNVIK)' --label 'tarnvik_image($(1))' \
  --directory '$$($(1)_DIRECTORY)' --image '$$($(1)_IMAGE)' --stamp '$$($(1)_STAMP)' \
  --crc32 '$$($(1)_CRC32)' --depfile '$$($(1)_DEPFILE)' --depfile-phony-rules \
  --build-folder '$$($(1)_BUILD_FOLDER)' --name '$(1)' --c-source '$$($(1)_SOURCE)' \
  --header '$$($(1)_HEADER)' --package-version '$$(tarnvik_mk_version)' $$(if $$($(1)_ALIGN),--align '$$($(1)_ALIGN)') \
  $$(if $$($(1)_SECTION),--section '$$($(1)_SECTION)') \
  $$(if $$($(1)_MAX_SIZE),--max-size '$$($(1)_MAX_SIZE)') \
  $$(if $$($(1)_GZIP_ONLY),--gzip-only) \
  $$(if $$($(1)_UPDATE_FILE),--update-file '$$(abspath $$($(1)_UPDATE_FILE))') \
  $$(call tarnvik_quote_each,--exclude,$$($(1)_EXCLUDE)) \
  $$(call tarnvik_quote_each,--gzip,$$($(1)_GZIP)) \
  $$(call tarnvik_quote_each,--cache,$$($(1)_CACHE))

# The command is kept in a file that changes when it does, so that new options pack again.
$(1)_COMMAND_FILE := $$($(1)_BUILD_FOLDER)/$(1).img.command
ifneq ($$(file < $$($(1)_COMMAND_FILE)),$$($(1)_PACK_COMMAND))
$$(shell mkdir -p '$$($(1)_INCLUDE_DIR)')
$$(file > $$($(1)_COMMAND_FILE),$$($(1)_PACK_COMMAND))
endif

$$($(1)_STAMP): $$($(1)_COMMAND_FILE) $$($(1)_DEPENDS) $$(TARNVIK) $$(TARNVIK_STAGE)
	@mkdir -p '$$($(1)_INCLUDE_DIR)' $$(if $$($(1)_UPDATE_FILE),'$$(dir $$(abspath $$($(1)_UPDATE_FILE)))')
	@echo 'Packing $$($(1)_DIRECTORY) into $(1).img'
	@$$($(1)_PACK_COMMAND)

# Written by the pack only when their bytes change, so an unchanged image recompiles nothing.
$$($(1)_IMAGE) $$($(1)_CRC32) $$($(1)_SOURCE) $$($(1)_HEADER) $$($(1)_UPDATE_FILE): $$($(1)_STAMP) ;

$$($(1)_OBJECT): $$($(1)_SOURCE) $$($(1)_IMAGE) $$($(1)_CRC32)
	@echo 'Compiling $(1).o'
	@retain=; if ! $$(tarnvik_retain_probe); then retain=-DTARNVIK_IMAGE_NO_RETAIN; \
	  echo 'tarnvik_image($(1)): the assembler refuses the section flag R (SHF_GNU_RETAIN), so $(1).o is built without it: KEEP its section in the linker script, or link with -Wl,--undefined=$(1), or --gc-sections drops an image that no code refers to' >&2; fi; \
	  $$(CC) $$(CPPFLAGS) $$(CFLAGS) $$$$retain -c -o '$$@.partial' '$$($(1)_SOURCE)' && mv '$$@.partial' '$$@'

-include $$($(1)_DEPFILE)
endef
