# Platform libraries: Android's liblog and the JNI headers.
#
# On Android the NDK provides both: liblog through find_library(log) and
# jni.h in the sysroot. On a Linux host, Debian's android-liblog-dev is
# Android's own liblog built for Linux, and the JDK provides jni.h; a build
# without the Java side (VEXO_BUILD_JAVA=OFF) takes Android's jni.h from
# android-libnativehelper-dev instead.

if(ANDROID)
    find_library(VEXO_LOG_LIBRARY log REQUIRED)
    add_library(vexo::log INTERFACE IMPORTED)
    target_link_libraries(vexo::log INTERFACE ${VEXO_LOG_LIBRARY})
    # For the pkg-config file's liblog variables (liblog has no .pc).
    set(VEXO_PC_LIBLOG_CFLAGS "")
    set(VEXO_PC_LIBLOG_LIBS "-llog")

    # jni.h is part of the NDK sysroot; the VM is provided by the app.
    add_library(vexo::jni INTERFACE IMPORTED)
else()
    find_path(VEXO_LOG_INCLUDE_DIR android/log.h
        PATHS /usr/include/android
        NO_DEFAULT_PATH)
    find_library(VEXO_LOG_LIBRARY log
        PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
        NO_DEFAULT_PATH)
    if(NOT VEXO_LOG_INCLUDE_DIR OR NOT VEXO_LOG_LIBRARY)
        message(FATAL_ERROR
            "Android liblog for Linux not found. Install it with:\n"
            "  apt-get install android-liblog-dev")
    endif()
    add_library(vexo::log UNKNOWN IMPORTED)
    set_target_properties(vexo::log PROPERTIES
        IMPORTED_LOCATION ${VEXO_LOG_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${VEXO_LOG_INCLUDE_DIR})
    get_filename_component(VEXO_LOG_LIBRARY_DIR ${VEXO_LOG_LIBRARY} DIRECTORY)
    # The build tree's RUNPATH gets liblog's folder from the link itself.
    # The installed targets are built with their install RUNPATH (see the
    # library's target).
    set(CMAKE_INSTALL_RPATH ${VEXO_LOG_LIBRARY_DIR})
    # liblog has no pkg-config file: the library's carries what a program
    # needs to use it too (its folder is not one the loader searches).
    set(VEXO_PC_LIBLOG_CFLAGS "-I${VEXO_LOG_INCLUDE_DIR}")
    set(VEXO_PC_LIBLOG_LIBS
        "-L${VEXO_LOG_LIBRARY_DIR} -Wl,-rpath,${VEXO_LOG_LIBRARY_DIR} -llog")

    if(VEXO_BUILD_JAVA)
        # The JDK that provides javac (OpenJDK 17 here) also provides jni.h
        # and libjvm for the tests.
        if(NOT DEFINED ENV{JAVA_HOME} AND NOT JAVA_HOME)
            find_program(VEXO_JAVAC javac REQUIRED)
            file(REAL_PATH ${VEXO_JAVAC} VEXO_JAVAC_REAL)
            get_filename_component(VEXO_JDK_BIN ${VEXO_JAVAC_REAL} DIRECTORY)
            get_filename_component(JAVA_HOME ${VEXO_JDK_BIN} DIRECTORY)
            set(ENV{JAVA_HOME} ${JAVA_HOME})
        endif()
        if(CMAKE_CROSSCOMPILING)
            # No JDK of the target here: the host JDK's jni.h is
            # architecture-neutral and its include/linux/jni_md.h fits any Linux
            # target. The library needs only the headers; libjvm is for the JVM
            # tests, which a cross build leaves out (VEXO_JVM_TESTS=OFF).
            if(JAVA_HOME)
                set(VEXO_HOST_JDK ${JAVA_HOME})
            else()
                set(VEXO_HOST_JDK $ENV{JAVA_HOME})
            endif()
            find_path(VEXO_JNI_INCLUDE_DIR jni.h
                PATHS ${VEXO_HOST_JDK}/include
                NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
            find_path(VEXO_JNI_MD_INCLUDE_DIR jni_md.h
                PATHS ${VEXO_HOST_JDK}/include/linux
                NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
            if(NOT VEXO_JNI_INCLUDE_DIR OR NOT VEXO_JNI_MD_INCLUDE_DIR)
                message(FATAL_ERROR
                    "jni.h not found under ${VEXO_HOST_JDK}/include. Install it with:\n"
                    "  apt-get install openjdk-17-jdk-headless")
            endif()
            set(JNI_INCLUDE_DIRS ${VEXO_JNI_INCLUDE_DIR} ${VEXO_JNI_MD_INCLUDE_DIR})
        else()
            find_package(JNI REQUIRED COMPONENTS JVM)
        endif()
    else()
        # No JDK: Android's own jni.h, which Debian packages for Linux beside
        # liblog (android-libnativehelper-dev). The library needs only the
        # header; what a JDK adds (javac, libjvm) is for the Java side.
        find_path(VEXO_JNI_INCLUDE_DIR jni.h
            PATHS /usr/include/android/nativehelper
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
        if(NOT VEXO_JNI_INCLUDE_DIR)
            message(FATAL_ERROR
                "jni.h not found: without a JDK (VEXO_BUILD_JAVA=OFF) the library takes "
                "Android's. Install it with:\n"
                "  apt-get install android-libnativehelper-dev\n"
                "or install a JDK (openjdk-17-jdk-headless) and build with VEXO_BUILD_JAVA=ON")
        endif()
        set(JNI_INCLUDE_DIRS ${VEXO_JNI_INCLUDE_DIR})
    endif()
    add_library(vexo::jni INTERFACE IMPORTED)
    set_target_properties(vexo::jni PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${JNI_INCLUDE_DIRS}")
endif()
