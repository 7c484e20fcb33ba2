# Writes the report page's text as C++, run at build time as
#   cmake -DFOLDER=tools/output/report -DOUTPUT=page.cpp -P EmbedReportPage.cmake
# FOLDER's page.html, cut where a run writes its records (@records@) and its
# own data (@run@), with page.css and page.js each in the place of its
# marker's line (@page.css@, @page.js@). Every byte is written as an escape,
# so that the page is the files' bytes whatever they hold.
foreach(name html css js)
    file(READ ${FOLDER}/page.${name} ${name})
endforeach()

# The text before and after the one MARKER in TEXT.
function(cut text marker before after)
    string(FIND "${text}" "${marker}" at)
    string(FIND "${text}" "${marker}" last REVERSE)
    if(at EQUAL -1 OR NOT at EQUAL last)
        message(FATAL_ERROR "${FOLDER}/page.html: not one ${marker}")
    endif()
    string(SUBSTRING "${text}" 0 ${at} head)
    string(LENGTH "${marker}" length)
    math(EXPR at "${at} + ${length}")
    string(SUBSTRING "${text}" ${at} -1 tail)
    set(${before} "${head}" PARENT_SCOPE)
    set(${after} "${tail}" PARENT_SCOPE)
endfunction()

cut("${html}" "@records@" before_records rest)
cut("${rest}" "@run@" before_run after_run)
cut("${before_records}" "@page.css@\n" head tail)
set(before_records "${head}${css}${tail}")
cut("${after_run}" "@page.js@\n" head tail)
set(after_run "${head}${js}${tail}")

# Lines of 32 bytes, each byte as \xHH (so that no escape runs into the next
# character).
string(REPEAT "\\\\x.." 32 line)
string(CONCAT source "// Made of page.html, page.css and page.js by cmake/EmbedReportPage.cmake.\n"
       "#include \"output/report/page.h\"\n\nusing namespace std::literals;\n")
foreach(part before_records before_run after_run)
    string(HEX "${${part}}" hex)
    string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
    string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
    string(TOUPPER "PAGE_${part}" name)
    string(APPEND source "\nconst std::string_view ${name} =\n    \"${escaped}\"sv;\n")
endforeach()
file(WRITE ${OUTPUT} "${source}")
